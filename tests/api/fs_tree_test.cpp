/*
 * Calls the fs_api operations on real files below a temporary directory and compares each answer,
 * mostly as complete JSON text, with the expected one. The helpers at the top build both sides:
 * requests go from local paths through ProtocolPath, and expected answers are assembled as
 * strings, so key order and error wording count. Many tests set up one tree and run a table of
 * cases over it in order, so an earlier row can decide what a later one finds. The umask, the
 * environment, the working directory and signal handlers belong to the whole process, so code that
 * changes them puts them back. The paths under /proc and /dev and the errno numbers in the
 * messages are those of Linux.
 */
#include "api/fs_tree.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs/appender.hpp"
#include "logs/config.hpp"
#include "rpc/json_write.hpp"
#include "support/daemon.hpp"
#include "support/json_text.hpp"
#include "util/fs_util.hpp"
#include "util/lifetime.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;

// Complete answer of an operation that has no value to return. It is compared as text, so a change
// in key order or spacing fails the tests too.
constexpr const char* kSuccess = R"({"type":"success","value":{}})";

// Converts a local path for a request. A failed conversion is recorded with EXPECT because ASSERT
// cannot be used in a function that returns a value; the test then runs on with the bare root path
// and is reported as failed.
ProtocolPath protocol_path(const fs::path& local) {
  Result<ProtocolPath> path = ProtocolPath::from_local_path(local);
  EXPECT_TRUE(path) << path.error().text();
  return path ? *path : ProtocolPath{"/", {}};
}

std::string path_json(const ProtocolPath& path) {
  std::string out;
  json::JsonWriter writer(out);
  path.write_json(writer);
  return out;
}

// The argument goes in as it stands, so it must already be JSON, for example the output of
// path_json.
std::string success_of(const std::string& value_json) { return R"({"type":"success","value":)" + value_json + "}"; }

// Doubled braces are how fmt writes a literal brace. The message is inserted without escaping, so
// it has to be free of quotes, backslashes and control characters for the text to match real JSON.
std::string failure(const std::string& message, const std::string& type) {
  return fmt::format(R"({{"error":{{"message":"{}","type":"{}"}},"type":"failure"}})", message, type);
}

// Replaces any previous contents. The temporary stream is destroyed at the end of the statement,
// so the bytes are flushed and the file closed before the caller goes on.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A file that cannot be opened gives an empty string, the same as an empty file. Where that
// difference matters, the test has to check it separately.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Looks at the entry without following it, so a dangling link counts as existing, which fs::exists
// would deny.
bool exists_itself(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

mode_t current_umask() {
  // The umask can only be read by setting it, so it is 0 for a moment, for the whole process,
  // until the next line puts it back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Bytes of every value, so that a copy that drops, repeats or reorders
// blocks shows; longer than one read/write buffer.
std::string patterned_bytes(std::size_t size) {
  // With i * 7 alone the bytes would repeat every 256 positions. The i / 251 term shifts them:
  // byte 0 is 0, but byte 256 is (1792 + 1) & 0xFF = 1. The sequence now repeats only after 251 *
  // 128 = 32128 bytes, so losing or swapping a block of 4096 or 65536 bytes changes the result.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// Sets or unsets an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  // A null value unsets the variable. The name is kept as a pointer and not copied, so it must
  // outlive the object, as a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The optional tells a variable that was unset from one that was set to an empty string, so
  // either state comes back exactly.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Makes `dir` the working directory and restores the previous one.
class ScopedCwd {
 public:
  // The initialiser stores the old directory before the body changes it. A directory that cannot
  // be entered throws, and then nothing needs restoring.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// GoogleTest builds a new fixture object for each test, so each one has its own TempDir member and
// sees no files of another.
class FsTreeTest : public ::testing::Test {
 protected:
  const fs::path& dir() const { return temp_.path(); }
  testing::TempDir temp_;
};

// --- createDirectoryAll ------------------------------------------------------

TEST_F(FsTreeTest, CreateDirectoryAllCreatesMissingLevelsAndAcceptsExistingOnes) {
  fs::create_directories(dir() / "a" / "b");
  write_file(dir() / "file", "x");
  // Computed because the umask depends on who runs the tests: with 022 it gives 0755, with 077 it
  // gives 0700.
  const mode_t created_mode = 0777 & ~current_umask();
  struct Case {
    std::string name;
    fs::path path;
    std::string expected;
    std::vector<fs::path> directories_after;  // each exists with mode 0777 less the umask
  };
  // An existing directory is success, but an existing file in its place is EEXIST (17) and a file
  // further up is ENOTDIR (20). Both messages name the whole requested path, not the ancestor that
  // was in the way.
  const std::vector<Case> cases = {
      {"existing", dir() / "a" / "b", kSuccess, {}},
      {"existing root", "/", kSuccess, {}},
      {"two levels under an existing one",
       dir() / "a" / "x" / "y",
       kSuccess,
       {dir() / "a" / "x", dir() / "a" / "x" / "y"}},
      {"four levels",
       dir() / "p" / "q" / "r" / "s",
       kSuccess,
       {dir() / "p", dir() / "p" / "q", dir() / "p" / "q" / "r", dir() / "p" / "q" / "r" / "s"}},
      {"ancestor is a file",
       dir() / "file" / "sub" / "deeper",
       failure("Not a directory (os error 20), path: " + (dir() / "file" / "sub" / "deeper").native(), "Other"),
       {}},
      {"the path is a file",
       dir() / "file",
       failure("File exists (os error 17), path: " + (dir() / "file").native(), "Other"),
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(fs_api::create_directory_all({protocol_path(c.path)})), c.expected) << c.name;
    for (const fs::path& created : c.directories_after) {
      EXPECT_TRUE(fs::is_directory(created)) << c.name << ": " << created;
      EXPECT_EQ(mode_of(created), created_mode) << c.name << ": " << created;
    }
  }
  // The two failing rows must not have replaced the file with a directory.
  EXPECT_TRUE(fs::is_regular_file(dir() / "file"));
}

TEST_F(FsTreeTest, CreateDirectoryAllTakesComponentsAsTheyCome) {
  // A component holding a separator gives two levels; ".." is passed on.
  fs::create_directory(dir() / "a");
  const ProtocolPath base = protocol_path(dir());
  ProtocolPath nested = base;
  // Pushed as a single string, so the request holds one component where the file system sees two
  // levels.
  nested.components.push_back("m/n");
  EXPECT_EQ(json::to_json(fs_api::create_directory_all({nested})), kSuccess);
  EXPECT_TRUE(fs::is_directory(dir() / "m" / "n"));

  ProtocolPath up = base;
  // The directory a was created above, so a/../z resolves to z directly below the base.
  up.components.insert(up.components.end(), {"a", "..", "z"});
  EXPECT_EQ(json::to_json(fs_api::create_directory_all({up})), kSuccess);
  EXPECT_TRUE(fs::is_directory(dir() / "z"));
}

// --- delete ----------------------------------------------------------------

TEST_F(FsTreeTest, DeleteRemovesEntriesWithoutFollowingLinks) {
  // outside/ holds what links point at; none of it may be touched.
  fs::create_directories(dir() / "outside" / "inner");
  write_file(dir() / "outside" / "inner" / "kept.txt", "kept");
  write_file(dir() / "outside" / "target.txt", "target");

  // A tree with read-only files, nested directories and links inside.
  const fs::path tree = dir() / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  write_file(tree / "ro.txt", "r");
  write_file(tree / "sub" / "deeper" / "ro2.txt", "r");
  // Removing a file needs write permission on its directory, not on the file, so these read-only
  // modes must not stop the deletion.
  fs::permissions(tree / "ro.txt", fs::perms(0444));
  fs::permissions(tree / "sub" / "deeper" / "ro2.txt", fs::perms(0400));
  fs::create_directory_symlink(dir() / "outside", tree / "sub" / "dir-link");
  fs::create_symlink(dir() / "outside" / "target.txt", tree / "file-link");
  // Opening a pipe for reading blocks until a writer appears, so a deletion that opened each entry
  // would hang here.
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);

  fs::create_directory_symlink(dir() / "outside", dir() / "link-to-dir");
  fs::create_symlink(dir() / "outside" / "target.txt", dir() / "link-to-file");
  fs::create_symlink(dir() / "nowhere", dir() / "dangling");
  write_file(dir() / "plain.txt", "p");

  struct Case {
    std::string name;
    fs::path path;
    bool exists_after;
  };
  // Success does not prove that something was removed: a missing path is success as well, and so
  // is a dangling link, which stays in place. The links to a directory and to a file do go, while
  // their targets are checked after the loop.
  const std::vector<Case> cases = {
      {"link to a directory", dir() / "link-to-dir", false}, {"link to a file", dir() / "link-to-file", false},
      {"dangling link stays", dir() / "dangling", true},     {"missing path", dir() / "missing", false},
      {"regular file", dir() / "plain.txt", false},          {"tree", tree, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(fs_api::delete_path({protocol_path(c.path)})), kSuccess) << c.name;
    // The check must not follow links, or the dangling link would look as if it had been deleted.
    EXPECT_EQ(exists_itself(c.path), c.exists_after) << c.name;
  }
  EXPECT_EQ(read_file(dir() / "outside" / "inner" / "kept.txt"), "kept");
  EXPECT_EQ(read_file(dir() / "outside" / "target.txt"), "target");
}

TEST_F(FsTreeTest, DeleteOfAPathWithANonDirectoryOnTheWayIsSuccess) {
  write_file(dir() / "file", "x");
  // Following links fails with "not a directory": nothing to do.
  EXPECT_EQ(json::to_json(fs_api::delete_path({protocol_path(dir() / "file" / "below")})), kSuccess);
  EXPECT_EQ(read_file(dir() / "file"), "x");
}

// Runs `body` as an unprivileged user (uid and gid 65534) in a child process
// when this process is root, so that permissions apply; otherwise in this
// process. Returns what `body` returned.
std::string run_unprivileged(const std::function<std::string()>& body) {
  // Without root the permission checks already apply to this process, so no child is needed.
  if (::geteuid() != 0) return body();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Exit code 2 marks a failure of this step.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Only the returned string reaches the parent. A failed EXPECT inside the child would be
    // recorded in the child's memory and lost, so the body should return what is to be checked.
    const std::string result = body();
    // The child leaves through _exit, which runs no destructors or exit handlers, so its copy of
    // the fixture does not delete the temporary directory that the parent still uses.
    const bool written = ::write(pipe_fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  // Reading ends at end of file, which comes only when no process holds the write end, hence the
  // parent's close just before. The pipe is drained before waitpid, since a child with more output
  // than the pipe can hold would otherwise block while the parent waits for it.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The failure travels as ordinary text and so fails the caller's comparison. The number is the
  // raw wait status: exit code 2 shows as 512, which is 2 * 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
  return out;
}

// The root is handled on its own because the iterator yields only what lies below it. With lchown
// a link changes owner itself and its target does not. The function returns void because ASSERT
// needs that, and a failed ASSERT leaves only this function, not the test.
void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
}

TEST_F(FsTreeTest, DeleteStopsWhereTheDirectoryPermissionsSayAndChangesNoPermissions) {
  // tree/locked (mode 0555) holds a file that only a change of the
  // directory's permissions would let go.
  fs::permissions(dir(), fs::perms(0755));
  // Mode 0755 on the parent lets the unprivileged user pass through it, so the refusals below come
  // from the modes set inside the tree.
  const fs::path tree = dir() / "tree";
  fs::create_directories(tree / "locked");
  write_file(tree / "locked" / "file", "f");
  // Owned by the unprivileged user when this runs as root.
  if (::geteuid() == 0) chown_tree(tree, 65534, 65534);
  // Set after the file was written, since an owner without root could not create an entry in a
  // directory of mode 0555.
  fs::permissions(tree / "locked", fs::perms(0555));

  const std::string result =
      run_unprivileged([&] { return json::to_json(fs_api::delete_path({protocol_path(tree)})); });
  // The message names the path that was asked for, not tree/locked/file, whose removal was
  // refused, and it has no "path:" label.
  EXPECT_EQ(result, failure("Permission denied (os error 13), " + tree.native(), "PermissionDenied"));
  EXPECT_EQ(mode_of(tree / "locked"), 0555u);
  EXPECT_EQ(read_file(tree / "locked" / "file"), "f");

  // A directory on the way that may not be searched: the path cannot be
  // examined, so the answer is success and nothing changes.
  fs::permissions(tree, fs::perms(0000));
  const std::string hidden =
      run_unprivileged([&] { return json::to_json(fs_api::delete_path({protocol_path(tree / "locked")})); });
  // Search permission has to return before the checks below, or an ordinary user could not reach
  // the file to read it.
  fs::permissions(tree, fs::perms(0755));
  EXPECT_EQ(hidden, kSuccess);
  EXPECT_EQ(read_file(tree / "locked" / "file"), "f");

  fs::permissions(tree / "locked", fs::perms(0755));  // for the clean-up
}

// --- copyFile --------------------------------------------------------------

TEST_F(FsTreeTest, CopyFileCopiesContentsAndPermissionBits) {
  struct Case {
    std::string name;
    std::string contents;
    fs::perms mode;
    std::optional<std::string> existing_target;  // written with mode 0600 first
  };
  // 300 * 1024 + 17 is 307217 bytes, an odd length that leaves a partial last block for any even
  // buffer size. The third row would keep old bytes at its end if the target were not truncated: 5
  // new bytes replace 10000.
  const std::vector<Case> cases = {
      {"empty", "", fs::perms(0644), std::nullopt},
      {"larger than a buffer", patterned_bytes(300 * 1024 + 17), fs::perms(0640), std::nullopt},
      {"truncates a longer target and sets its mode", "short", fs::perms(0754), patterned_bytes(10'000)},
      {"read-only source", "ro", fs::perms(0444), std::string("old")},
  };
  for (const Case& c : cases) {
    // The loop variable is a reference into the vector, so the pointer difference is the row's
    // index and gives each case its own pair of files. A by-value loop variable would break this.
    const fs::path source = dir() / ("src-" + std::to_string(&c - cases.data()));
    const fs::path target = dir() / ("dst-" + std::to_string(&c - cases.data()));
    write_file(source, c.contents);
    fs::permissions(source, c.mode);
    if (c.existing_target) {
      write_file(target, *c.existing_target);
      // Mode 0600 differs from the source modes used here, so a copy that left an existing
      // target's mode alone would show.
      fs::permissions(target, fs::perms(0600));
    }
    EXPECT_EQ(json::to_json(fs_api::copy_file({protocol_path(source), protocol_path(target)})), kSuccess) << c.name;
    // Compared inside EXPECT_TRUE, so a mismatch does not print hundreds of kilobytes.
    EXPECT_TRUE(read_file(target) == c.contents) << c.name;
    // The target must have exactly the source's bits, with no umask taken off.
    EXPECT_EQ(mode_of(target), static_cast<mode_t>(c.mode)) << c.name;
    EXPECT_TRUE(read_file(source) == c.contents) << c.name;
  }
}

TEST_F(FsTreeTest, CopyFileFollowsASourceLinkAndReadsFilesThatReportNoSize) {
  write_file(dir() / "real.txt", "through the link");
  fs::create_symlink(dir() / "real.txt", dir() / "link");
  EXPECT_EQ(json::to_json(fs_api::copy_file({protocol_path(dir() / "link"), protocol_path(dir() / "copy")})), kSuccess);
  // The status is read without following links, so this proves that the copy is a file of its own
  // and not a second link.
  EXPECT_EQ(fs::symlink_status(dir() / "copy").type(), fs::file_type::regular);
  EXPECT_EQ(read_file(dir() / "copy"), "through the link");

  // A kernel file whose size reads as 0 while it has contents.
  const std::string version = read_file("/proc/version");
  // read_file returns an empty string when it fails, and the comparison at the end would then
  // accept an empty copy.
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(json::to_json(fs_api::copy_file({protocol_path("/proc/version"), protocol_path(dir() / "version")})),
            kSuccess);
  EXPECT_EQ(read_file(dir() / "version"), version);
}

TEST_F(FsTreeTest, CopyFileFailuresCarryBothPaths) {
  fs::create_directory(dir() / "a-dir");
  // Nothing ever writes to this pipe, so a copy that opened it in the usual blocking way would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
  write_file(dir() / "file", "data");
  fs::create_symlink(dir() / "nowhere", dir() / "dangling");
  struct Case {
    std::string name;
    fs::path source;
    fs::path target;
    std::string message;  // before ", copy from {source} to {target}"
    std::string type;
  };
  // The fifth row shares its message and type with a missing source although the target's
  // directory is what is missing; only the two paths in the text help to tell them apart.
  const std::vector<Case> cases = {
      {"source is a directory", dir() / "a-dir", dir() / "t1", "the source path is not an existing regular file",
       "Other"},
      {"source is a pipe", dir() / "pipe", dir() / "t2", "the source path is not an existing regular file", "Other"},
      {"missing source", dir() / "missing", dir() / "t3", "No such file or directory (os error 2)", "FileNotFound"},
      {"dangling source link", dir() / "dangling", dir() / "t4", "No such file or directory (os error 2)",
       "FileNotFound"},
      {"target in a missing directory", dir() / "file", dir() / "no" / "t5", "No such file or directory (os error 2)",
       "FileNotFound"},
      {"target is a directory", dir() / "file", dir() / "a-dir", "Is a directory (os error 21)", "Other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(fs_api::copy_file({protocol_path(c.source), protocol_path(c.target)})),
              failure(c.message + ", copy from " + c.source.native() + " to " + c.target.native(), c.type))
        << c.name;
  }
  // A bad source must be noticed before the target is created, so no empty file may be left
  // behind.
  for (const char* name : {"t1", "t2", "t3", "t4"}) EXPECT_FALSE(exists_itself(dir() / name)) << name;
  // A directory as target is an error; the file is not placed inside it, as the cp command would
  // do.
  EXPECT_TRUE(fs::is_empty(dir() / "a-dir"));
}

// --- moveFile --------------------------------------------------------------

TEST_F(FsTreeTest, MoveFileRenamesOnceWithTheRulesOfRename) {
  write_file(dir() / "new.txt", "new");
  write_file(dir() / "old.txt", "old");
  fs::create_directories(dir() / "d1" / "child");
  fs::create_directories(dir() / "full" / "entry");
  fs::create_directory(dir() / "empty");
  write_file(dir() / "f2", "f2");
  fs::create_directory(dir() / "d2");

  struct Case {
    std::string name;
    fs::path source;
    fs::path target;
    std::string error;  // empty for success; else message before ", move from ..."
    std::string type;
  };
  // The rows depend on their order: the refused move onto full must leave d1 intact, because the
  // next row moves that same directory onto empty.
  const std::vector<Case> cases = {
      {"file onto an existing file", dir() / "new.txt", dir() / "old.txt", "", ""},
      {"directory onto a non-empty directory", dir() / "d1", dir() / "full", "Directory not empty (os error 39)",
       "Other"},
      {"directory onto an empty directory", dir() / "d1", dir() / "empty", "", ""},
      {"file onto a directory", dir() / "f2", dir() / "d2", "Is a directory (os error 21)", "Other"},
      {"missing source", dir() / "missing", dir() / "anything", "No such file or directory (os error 2)",
       "FileNotFound"},
  };
  for (const Case& c : cases) {
    // An empty error text marks a row that succeeds. Otherwise both paths are appended in the
    // wording of a move.
    const std::string expected =
        c.error.empty() ? std::string(kSuccess)
                        : failure(c.error + ", move from " + c.source.native() + " to " + c.target.native(), c.type);
    EXPECT_EQ(json::to_json(fs_api::move_file({protocol_path(c.source), protocol_path(c.target)})), expected) << c.name;
  }
  EXPECT_EQ(read_file(dir() / "old.txt"), "new");
  EXPECT_FALSE(exists_itself(dir() / "new.txt"));
  EXPECT_TRUE(fs::is_directory(dir() / "full" / "entry"));
  // The child came along with d1, so the empty directory was replaced; d1 was not put inside it.
  EXPECT_TRUE(fs::is_directory(dir() / "empty" / "child"));
  EXPECT_FALSE(exists_itself(dir() / "d1"));
  EXPECT_EQ(read_file(dir() / "f2"), "f2");
  EXPECT_FALSE(exists_itself(dir() / "anything"));
}

// --- readSymlink -----------------------------------------------------------

TEST_F(FsTreeTest, ReadSymlinkJoinsRelativeTargetsToTheLinkParentWithoutNormalising) {
  const fs::path b = dir() / "a" / "b";
  fs::create_directories(b);
  const std::vector<std::string> prefix = protocol_path(dir()).components;
  // Builds the expected answer from the components of the temporary directory followed by the
  // given ones. They are joined without resolving anything, so ".." stays a component of its own.
  auto below_dir = [&](std::vector<std::string> rest) {
    ProtocolPath path{"/", prefix};
    path.components.insert(path.components.end(), rest.begin(), rest.end());
    return success_of(path_json(path));
  };
  // Longer than a first guess at the buffer size, to show nothing is cut.
  std::string long_target;
  // Sixty pieces such as "/level-00" of 9 bytes each make a target of 540 bytes.
  std::vector<std::string> long_components;
  for (int i = 0; i < 60; ++i) {
    long_components.push_back(fmt::format("level-{:02}", i));
    long_target += "/" + long_components.back();
  }

  struct Case {
    std::string name;
    std::string target;
    std::string expected;
  };
  // None of these targets exists, which does not matter because only the text of the link is read.
  // Parent references survive, while "." components, doubled slashes and a trailing slash
  // disappear: "./x/./y/" adds just x and y to the link's parent.
  const std::vector<Case> cases = {
      {"parent reference", "../x", below_dir({"a", "b", "..", "x"})},
      {"plain name", "sibling", below_dir({"a", "b", "sibling"})},
      {"dot components vanish", "./x/./y/", below_dir({"a", "b", "x", "y"})},
      {"absolute", "/some//where/abs",
       R"({"type":"success","value":{"components":["some","where","abs"],"root":"/"}})"},
      {"root", "/", R"({"type":"success","value":{"components":[],"root":"/"}})"},
      {"long absolute", long_target, success_of(path_json(ProtocolPath{"/", long_components}))},
  };
  for (const Case& c : cases) {
    const fs::path link = b / ("link-" + std::to_string(&c - cases.data()));
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0) << c.name;
    // There are two layers of failure. An error in the Result means that the call gave no JSON at
    // all, whereas a failure such as a missing link is an answer and arrives as JSON in a
    // successful Result.
    Result<std::string> result = json_result(fs_api::read_symlink({protocol_path(link)}));
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

TEST_F(FsTreeTest, ReadSymlinkResolvesOneLinkOnly) {
  write_file(dir() / "end", "");
  fs::create_symlink(dir() / "end", dir() / "second");
  // The chain is first to second to end. The answer has to be second, joined to the directory of
  // first, and not the file at the end.
  fs::create_symlink("second", dir() / "first");
  Result<std::string> result = json_result(fs_api::read_symlink({protocol_path(dir() / "first")}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, success_of(path_json(protocol_path(dir() / "second"))));
}

TEST_F(FsTreeTest, ReadSymlinkOfWhatIsNoLinkIsAFailureWithPath) {
  write_file(dir() / "file", "");
  struct Case {
    fs::path path;
    std::string expected;
  };
  // Reading a link that is not one is EINVAL (22), for a file as for a directory, and is distinct
  // from a missing path.
  const std::vector<Case> cases = {
      {dir() / "file", failure("Invalid argument (os error 22), path: " + (dir() / "file").native(), "Other")},
      {dir(), failure("Invalid argument (os error 22), path: " + dir().native(), "Other")},
      {dir() / "missing",
       failure("No such file or directory (os error 2), path: " + (dir() / "missing").native(), "FileNotFound")},
  };
  for (const Case& c : cases) {
    Result<std::string> result = json_result(fs_api::read_symlink({protocol_path(c.path)}));
    ASSERT_TRUE(result) << c.path << ": " << result.error().text();
    EXPECT_EQ(*result, c.expected) << c.path;
  }
}

TEST_F(FsTreeTest, ReadSymlinkFailsTheCallWhenNoProtocolPathCanBeAnswered) {
  fs::create_directory(dir() / "rel");
  ASSERT_EQ(::symlink("relative-target", (dir() / "rel" / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/abs/target", (dir() / "rel" / "abs-link").c_str()), 0);
  // The byte 0xFF never occurs in valid UTF-8. The hex escape ends at the n because that is no hex
  // digit.
  ASSERT_EQ(::symlink("bad\xFFname", (dir() / "not-utf8").c_str()), 0);

  {
    // A root that ends but does not begin with "/" gives the relative local
    // path "rel/link", read from the working directory.
    ScopedCwd cwd(dir());
    Result<std::string> relative = json_result(fs_api::read_symlink({ProtocolPath{"rel/", {"link"}}}));
    ASSERT_FALSE(relative) << *relative;
    EXPECT_EQ(
        relative.error().text(),
        R"(cannot resolve the relative link target "relative-target" of "rel/link": the link's path is not absolute)");

    // An absolute target needs no base.
    Result<std::string> absolute = json_result(fs_api::read_symlink({ProtocolPath{"rel/", {"abs-link"}}}));
    ASSERT_TRUE(absolute) << absolute.error().text();
    EXPECT_EQ(*absolute, R"({"type":"success","value":{"components":["abs","target"],"root":"/"}})");
  }

  Result<std::string> bad = json_result(fs_api::read_symlink({protocol_path(dir() / "not-utf8")}));
  ASSERT_FALSE(bad) << *bad;
  // The invalid byte appears in the message as the three bytes EF BF BD, the UTF-8 form of the
  // replacement character U+FFFD, so the error text itself is valid UTF-8.
  EXPECT_EQ(bad.error().text(), "Protocol paths must be valid UTF-8: " + dir().native() + "/bad\xEF\xBF\xBDname");
}

// --- createTempDir ---------------------------------------------------------

TEST_F(FsTreeTest, CreateTempDirAnswersTheNewDirectoryUnderTmpdir) {
  fs_api::FsContext context;
  // One TempDirs object serves all three blocks, so it outlives each of the TMPDIR settings.
  context.temp_dirs = std::make_shared<TempDirs>();
  {
    ScopedEnv tmpdir("TMPDIR", dir().c_str());
    Result<std::string> result = json_result(fs_api::create_temp_dir(context));
    ASSERT_TRUE(result) << result.error().text();
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(dir())) made.push_back(entry.path());
    // The fixture's directory was empty before, so the single entry must be the new directory.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(fs::is_directory(made[0]));
    // Calling rfind with position 0 can match only at the start, so a result of 0 means that the
    // name has this prefix.
    EXPECT_EQ(made[0].filename().native().rfind("tolva-", 0), 0u) << made[0];
    // The answer is the bare path, without the success wrapper that the other operations use.
    EXPECT_EQ(*result, path_json(protocol_path(made[0])));
  }
  {
    ScopedEnv tmpdir("TMPDIR", (dir() / "missing").c_str());
    Result<std::string> result = json_result(fs_api::create_temp_dir(context));
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
  }
  {
    fs::create_directory(dir() / "relative-tmp");
    ScopedCwd cwd(dir());
    // A relative TMPDIR is resolved against the working directory, which is why ScopedCwd comes
    // first.
    ScopedEnv tmpdir("TMPDIR", "relative-tmp");
    Result<std::string> result = json_result(fs_api::create_temp_dir(context));
    ASSERT_FALSE(result) << *result;
    // Only the beginning is compared, since the rest of the directory's name is not known here.
    // The name in the message shows that the error arises after it was chosen.
    EXPECT_EQ(result.error().text().rfind("Protocol paths must be absolute: relative-tmp/tolva-", 0), 0u)
        << result.error().text();
    context.temp_dirs->dispose();  // while the relative path still names what was made
  }
}

// --- createFile and copyDirectory pieces -------------------------------------

TEST_F(FsTreeTest, NewFileIsCreatedOnceForWritingAndGetsEveryChunkWhole) {
  const fs::path path = dir() / "new.bin";
  // The empty chunk in the middle must count as a successful write that adds nothing.
  const std::vector<std::string> chunks = {patterned_bytes(200'000), "", "tail"};
  {
    // The inner block closes the descriptor before the file is read back.
    Result<UniqueFd> fd = fs_api::open_new_file_for_write(path);
    ASSERT_TRUE(fd) << fd.error().text();
    const int flags = ::fcntl(fd->get(), F_GETFL);
    // F_GETFL returns the access mode together with other status flags, so it is masked before the
    // comparison.
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    // With close-on-exec set, a program started meanwhile does not inherit the descriptor.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    for (const std::string& chunk : chunks) {
      Result<void> written = write_all(fd->get(), std::as_bytes(std::span(chunk)));
      ASSERT_TRUE(written) << written.error().text();
    }
  }
  EXPECT_TRUE(read_file(path) == chunks[0] + chunks[1] + chunks[2]);
  EXPECT_EQ(mode_of(path), 0666 & ~current_umask());
  // An empty second argument stands for no error and gives the plain success answer.
  EXPECT_EQ(json::to_json(fs_api::create_file_result(path, {})), kSuccess);

  // An existing path is refused and left as it was.
  Result<UniqueFd> again = fs_api::open_new_file_for_write(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(json::to_json(fs_api::create_file_result(path, std::move(again).error())),
            failure("File exists (os error 17), path: " + path.native(), "Other"));
  // The refusal must come before any truncation, so the first contents are still complete.
  EXPECT_TRUE(read_file(path) == chunks[0] + chunks[1] + chunks[2]);

  const fs::path orphan = dir() / "missing" / "file";
  Result<UniqueFd> no_parent = fs_api::open_new_file_for_write(orphan);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(json::to_json(fs_api::create_file_result(orphan, std::move(no_parent).error())),
            failure("No such file or directory (os error 2), path: " + orphan.native(), "FileNotFound"));
}

TEST(FsTreeWriteAll, ReportsTheErrorOfTheWrite) {
  const std::string data = "data";
  struct Case {
    const char* path;
    int flags;
    std::string expected;
  };
  // Writes to /dev/full always fail with ENOSPC. The second row opens a valid device for reading
  // only, so it is the write that is refused, with EBADF.
  const std::vector<Case> cases = {
      {"/dev/full", O_WRONLY, "No space left on device (os error 28)"},
      {"/dev/null", O_RDONLY, "Bad file descriptor (os error 9)"},
  };
  for (const Case& c : cases) {
    UniqueFd fd(::open(c.path, c.flags | O_CLOEXEC));
    ASSERT_TRUE(fd) << c.path;
    Result<void> written = write_all(fd.get(), std::as_bytes(std::span(data)));
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().text(), c.expected) << c.path;
  }
}

// Has to be a real handler even though it does nothing: an ignored signal would not interrupt a
// blocked write, and the default action of SIGUSR1 ends the process.
void ignore_signal(int) {}

TEST(FsTreeWriteAll, WritesEverythingThroughInterruptionsAndShortWrites) {
  // The writer fills a pipe far beyond its capacity while the reader drains
  // it in small pieces and interrupts the writer before each read. A signal
  // that arrives while the blocked write has moved nothing makes it fail with
  // EINTR; one that arrives after it moved some bytes makes it return short.
  struct sigaction action = {};
  action.sa_handler = ignore_signal;  // and no SA_RESTART
  sigemptyset(&action.sa_mask);
  struct sigaction old_action = {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old_action), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // 1 << 20 is 1048576 bytes, 16 times the usual Linux pipe capacity of 65536, so the writer has
  // to block again and again.
  const std::string data = patterned_bytes(1 << 20);
  // Starts as an error, so a writer that never stored its result cannot pass for a success. It
  // needs no lock because the main thread reads it only after the join.
  Result<void> result = Error("never ran");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    result = write_all(write_end.get(), std::as_bytes(std::span(data)));
    // Closing the write end gives the reader its end of file; without it the loop below would wait
    // for ever.
    write_end.reset();
    done = true;
  });
  std::string received;
  char buffer[1000];
  for (;;) {
    // Once done is set no more signals are sent. If the writer finishes just after the check, its
    // handle is still valid, because the thread is not joined until later.
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    // At most 1000 bytes are taken each time, so draining the data takes at least 1049 reads, each
    // with a chance to interrupt the writer.
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  // Joined before the old action is restored, since a signal still pending for the writer would
  // otherwise meet that action, which by default ends the process.
  writer.join();
  ::sigaction(SIGUSR1, &old_action, nullptr);
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST_F(FsTreeTest, CopyDirectoryResultCarriesTheErrorTextAlone) {
  fs::create_directories(dir() / "src" / "sub");
  write_file(dir() / "src" / "sub" / "f", "x");
  fs::create_directory(dir() / "existing");
  Lifetime lifetime;
  EXPECT_EQ(
      json::to_json(fs_api::copy_directory_result(copy_directory_tree(dir() / "src", dir() / "copy", lifetime.ref()))),
      kSuccess);
  EXPECT_EQ(read_file(dir() / "copy" / "sub" / "f"), "x");
  // The target must not exist yet: even an empty directory is refused. The text has no path in it,
  // unlike the failures of copy_file.
  EXPECT_EQ(json::to_json(
                fs_api::copy_directory_result(copy_directory_tree(dir() / "src", dir() / "existing", lifetime.ref()))),
            failure("File exists (os error 17)", "Other"));
  EXPECT_EQ(
      json::to_json(fs_api::copy_directory_result(copy_directory_tree(dir() / "missing", dir() / "t", lifetime.ref()))),
      failure("No such file or directory (os error 2)", "FileNotFound"));
}

TEST_F(FsTreeTest, CopyDirectoryRefusalsAreFailuresOfKindOther) {
  const fs::path source = dir() / "src";
  fs::create_directories(source / "sub");
  write_file(source / "sub" / "f", "x");
  // Points back at the copy's own root, so following it would descend without end.
  fs::create_directory_symlink(source, source / "sub" / "back");
  struct Case {
    fs::path target;
    std::string message;
    bool target_made;
  };
  // The two refusals come at different times. A target inside the source is rejected before
  // anything is created, which also leaves the source unchanged for the second row. The loop is
  // found only on reaching the link, when the target already exists, and what was made so far
  // stays.
  const std::vector<Case> cases = {
      {source / "sub" / "copy",
       "cannot copy directory " + source.native() + " into itself: " + source.native() + "/sub/copy is inside it",
       false},
      {dir() / "copy", source.native() + "/sub/back: a symbolic link loop leads back to " + source.native(), true},
  };
  for (const Case& c : cases) {
    Lifetime lifetime;
    EXPECT_EQ(json::to_json(fs_api::copy_directory_result(copy_directory_tree(source, c.target, lifetime.ref()))),
              failure(c.message, "Other"));
    EXPECT_EQ(exists_itself(c.target), c.target_made) << c.target;
    EXPECT_FALSE(exists_itself(c.target / "sub" / "back")) << c.target;
  }
}

// --- log lines -------------------------------------------------------------

// The messages of the lines logged at Trace for the fs_api target, in order.
std::vector<std::string> fs_api_trace_messages(const fs::path& log_file) {
  std::vector<std::string> out;
  std::istringstream lines(read_file(log_file));
  // Everything up to the end of the marker is cut off, so a line ending in "TRACE
  // server::api::fs_api] FsApi#delete X" yields "FsApi#delete X". Lines of other levels or targets
  // are skipped, and a missing log file gives an empty list.
  const std::string marker = " TRACE server::api::fs_api] ";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

TEST_F(FsTreeTest, EachOperationLogsItsTraceLine) {
  const fs::path logs_dir = dir() / "logs";
  fs::create_directory(logs_dir);
  write_file(dir() / "f", "x");
  fs::create_symlink("f", dir() / "link");
  const ProtocolPath file = protocol_path(dir() / "f");
  const ProtocolPath copy = protocol_path(dir() / "g");
  const ProtocolPath link = protocol_path(dir() / "link");
  const ProtocolPath made = protocol_path(dir() / "made");
  // No such file is created; the path is only logged. Its newline has to be escaped, or the
  // message would spread over two lines and the reader above would see only the first.
  const fs::path quoted = dir() / "say \"hi\"\n";

  // The calls share files, and their results are dropped because only the log lines count. Some
  // cannot succeed: made is a directory when the file g is moved onto it, and it has been deleted
  // by the time it serves as the source of copy_directory. The trace line is expected all the
  // same.
  ASSERT_FALSE(logs::configure(logs_dir.native(), "server::api::fs_api=trace"));
  (void)fs_api::create_directory_all({made});
  (void)fs_api::copy_file({file, copy});
  (void)fs_api::move_file({copy, made});
  (void)json_result(fs_api::read_symlink({link}));
  (void)fs_api::delete_path({made});
  (void)fs_api::copy_directory({made, file});
  fs_api::log_create_file(quoted);
  fs_api::FsContext context;
  context.temp_dirs = std::make_shared<TempDirs>();
  {
    ScopedEnv tmpdir("TMPDIR", dir().c_str());
    (void)fs_api::create_temp_dir(context);  // logs nothing
  }
  // Done while logs_dir still exists and before the log is read, so any matching line written up
  // to here would be part of the comparison.
  context.temp_dirs->dispose();
  logs::reset_for_tests();

  // The whole list is compared, so the order counts, and an extra line, such as one from
  // create_temp_dir, would fail the test. In the last entry the log holds a backslash before each
  // inner quote and the two characters \n in place of the newline.
  const std::vector<std::string> expected = {
      "FsApi#create_directory " + made.debug(),
      "FsApi#copy_file " + file.debug() + " " + copy.debug(),
      "FsApi#move_file " + copy.debug() + " " + made.debug(),
      "FsApi#read_symlink " + link.debug(),
      "FsApi#delete " + made.debug(),
      "FsApi#copy_directory(source [" + made.debug() + "] target [" + file.debug() + "])",
      "FsApi#create_file(\"" + dir().native() + "/say \\\"hi\\\"\\n\")",
  };
  EXPECT_EQ(fs_api_trace_messages(logs_dir / logs::kActiveFileName), expected);
}

}  // namespace
}  // namespace mox
