/*
 * Runs copy_directory_tree on real directories and compares the result with exact expectations. In
 * the tests that copy successfully, the tree on disk is turned into a map of path to kind, mode
 * and contents by describe_tree, so one comparison catches missing, extra and altered entries.
 * Results go through outcome, which makes success and OS errors comparable as text. A Lifetime
 * must stay alive for the whole copy, because the copy receives a reference from it and a
 * terminated one stops it from copying. Cases about denied access run in a child process when the
 * tests run as root, since root ignores permission bits.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/fatal.hpp"
#include "support/daemon.hpp"
#include "util/fs_util.hpp"
#include "util/lifetime.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;

// The uid and gid of "nobody", for the cases that need permissions enforced.
constexpr uid_t kNobodyId = 65534;

// The mode is set by chmod after writing, because a newly created file gets its mode filtered
// through the umask. The stream is a temporary, so it is flushed and closed at the end of its
// statement, before a mode such as 0444 could matter. A failed assertion returns from this helper
// only; the calling test goes on.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// mkdir applies the umask, so with umask 027 a request for 0755 would give 0750. The following
// chmod is not filtered and sets the exact bits that the tests compare.
void make_dir(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Uses lstat, so a dangling link counts as existing. Any lstat failure, not just a missing path,
// gives false.
bool exists_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Turning the result into text lets a failed comparison print the actual error instead of just
// "false".
std::string outcome(const Result<void>& result) { return result ? std::string("ok") : result.error().text(); }

// Everything under `root` as "relative path" -> "kind mode [contents]", links
// not followed, so a copied link shows as what it was copied as.
std::map<std::string, std::string> describe_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // By default the iterator does not descend into linked directories. The root itself is not an
  // entry, so a test that cares about its mode has to check it separately.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    // The mask 07777 leaves at most four octal digits, so five bytes with the terminator are
    // enough. The padding turns 0 into "0000".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    // A symbolic link falls under "other", which is how a link that was not followed would show up
    // in a comparison.
    std::string text = S_ISDIR(st.st_mode) ? "dir " : S_ISREG(st.st_mode) ? "file " : "other ";
    text += mode;
    if (S_ISREG(st.st_mode)) text += " " + read_file(entry.path());
    out[fs::relative(entry.path(), root).native()] = text;
  }
  return out;
}

// The source holds nested directories, distinct modes, an empty file, a read-only file and links
// to both a file and a directory. Distinct modes matter: an entry created with default permissions
// would not match by luck.
TEST(CopyDirectoryTree, CopiesNestedTreeWithPermissionBitsFollowingLinks) {
  testing::TempDir temp;
  const fs::path source = temp.path() / "source";
  make_dir(source, 0750);
  write_file(source / "a.txt", "alpha", 0640);
  make_dir(source / "sub", 0700);
  write_file(source / "sub" / "run.sh", "#!/bin/sh\n", 0755);
  make_dir(source / "sub" / "deeper", 0711);
  write_file(source / "sub" / "deeper" / "empty", "", 0600);
  write_file(source / "sub" / "deeper" / "locked", "ro", 0444);
  // Both links point back into the source by absolute path. If they were copied as links they
  // would still resolve, so only the lstat in describe_tree can tell the difference.
  fs::create_symlink(source / "a.txt", source / "file_link");
  fs::create_directory_symlink(source / "sub" / "deeper", source / "dir_link");
  // The size is 1048593 bytes. Copying in blocks of, say, 64 KiB takes 16 full blocks and a last
  // one of 17 bytes, so a lost remainder or a stop after the first block is noticed.
  const std::string big(1024 * 1024 + 17, 'z');
  write_file(source / "big.bin", big, 0644);

  const fs::path target = temp.path() / "target";
  Lifetime lifetime;
  ASSERT_EQ(outcome(copy_directory_tree(source, target, lifetime.ref())), "ok");

  // The target directory is missing from the map below, so its mode is compared here.
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The contents of "deeper" are expected twice, once in their own place and once under
  // "dir_link", which has become a real directory with mode 0711.
  const std::map<std::string, std::string> expected = {
      {"a.txt", "file 0640 alpha"},
      {"big.bin", "file 0644 " + big},
      {"file_link", "file 0640 alpha"},
      {"dir_link", "dir 0711"},
      {"dir_link/empty", "file 0600 "},
      {"dir_link/locked", "file 0444 ro"},
      {"sub", "dir 0700"},
      {"sub/run.sh", "file 0755 #!/bin/sh\n"},
      {"sub/deeper", "dir 0711"},
      {"sub/deeper/empty", "file 0600 "},
      {"sub/deeper/locked", "file 0444 ro"},
  };
  EXPECT_EQ(describe_tree(target), expected);
}

// Appending the empty path adds a trailing separator, giving "..././source/". The expected keys
// are "d" and "d/f", not "source/d": the target stands in for the source directory rather than
// receiving it as a child.
TEST(CopyDirectoryTree, SourceGivenWithDotsAndTrailingSeparatorCopiesTheSame) {
  testing::TempDir temp;
  make_dir(temp.path() / "source", 0755);
  make_dir(temp.path() / "source" / "d", 0755);
  write_file(temp.path() / "source" / "d" / "f", "x", 0644);
  const fs::path source = temp.path() / "." / "source" / "";
  Lifetime lifetime;
  ASSERT_EQ(outcome(copy_directory_tree(source, temp.path() / "target", lifetime.ref())), "ok");
  EXPECT_EQ(describe_tree(temp.path() / "target"),
            (std::map<std::string, std::string>{{"d", "dir 0755"}, {"d/f", "file 0644 x"}}));
}

TEST(CopyDirectoryTree, FailsWithTheOsErrorAndCreatesNothingOutsideTheTarget) {
  testing::TempDir temp;
  const fs::path source = temp.path() / "source";
  make_dir(source, 0755);
  write_file(source / "f", "data", 0644);
  make_dir(temp.path() / "existing", 0755);
  write_file(temp.path() / "existing" / "kept", "kept", 0644);

  struct Case {
    fs::path source;
    fs::path target;
    std::string expected;
  };
  // The three cases are a target that already exists (EEXIST, 17), a target whose parent is
  // missing and a source that is missing (both ENOENT, 2). Existing directories are thus never
  // merged into.
  const std::vector<Case> cases = {
      {source, temp.path() / "existing", "File exists (os error 17)"},
      {source, temp.path() / "no" / "parent", "No such file or directory (os error 2)"},
      {temp.path() / "missing", temp.path() / "t1", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    Lifetime lifetime;
    EXPECT_EQ(outcome(copy_directory_tree(c.source, c.target, lifetime.ref())), c.expected) << c.target;
  }
  // The parent "no" must not be created on the way to the target, and a missing source must be
  // noticed before "t1" is made.
  EXPECT_FALSE(exists_nofollow(temp.path() / "no"));
  EXPECT_FALSE(exists_nofollow(temp.path() / "t1"));
  EXPECT_EQ(describe_tree(temp.path() / "existing"),
            (std::map<std::string, std::string>{{"kept", "file 0644 kept"}}));
}

// The mode 0604 is not what a usual umask produces, so it has to come from the source. Listing the
// whole temporary directory also shows that nothing besides the copy was left there.
TEST(CopyDirectoryTree, SourceThatIsAFileIsCopiedAsAFile) {
  testing::TempDir temp;
  write_file(temp.path() / "f", "data", 0604);
  Lifetime lifetime;
  ASSERT_EQ(outcome(copy_directory_tree(temp.path() / "f", temp.path() / "copy", lifetime.ref())), "ok");
  EXPECT_EQ(describe_tree(temp.path()),
            (std::map<std::string, std::string>{{"f", "file 0604 data"}, {"copy", "file 0604 data"}}));
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so a
// copy that simply opened it would hang the test. The OS code of 0 shows that the error comes from
// a check of the file type and not from a failed system call.
TEST(CopyDirectoryTree, SourceFileThatIsNotRegularFailsWithoutWaiting) {
  testing::TempDir temp;
  const fs::path source = temp.path() / "source";
  make_dir(source, 0755);
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0644), 0);
  Lifetime lifetime;
  Result<void> result = copy_directory_tree(source, temp.path() / "target", lifetime.ref());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the source path is not an existing regular file");
  EXPECT_EQ(result.error().os_code(), 0);
}

// Termination is not reported as an error, so a caller cannot learn from "ok" alone that the copy
// took place. Even the top directory must be absent.
TEST(CopyDirectoryTree, TerminatedLifetimeCopiesNothingAndSucceeds) {
  testing::TempDir temp;
  const fs::path source = temp.path() / "source";
  make_dir(source, 0755);
  write_file(source / "f", "data", 0644);
  Lifetime lifetime;
  lifetime.terminate();
  EXPECT_EQ(outcome(copy_directory_tree(source, temp.path() / "target", lifetime.ref())), "ok");
  EXPECT_FALSE(exists_nofollow(temp.path() / "target"));
}

// A relative path is a caller's mistake and raises FatalError instead of returning an error
// result. The empty path is not absolute either, so it fails the same check on the source.
TEST(CopyDirectoryTree, RelativePathsAreBrokenInvariants) {
  Lifetime lifetime;
  struct Case {
    fs::path source;
    fs::path target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"relative/source", "/tmp/target", "assertion failed: source_dir.is_absolute()"},
      {"/tmp/source", "relative/target", "assertion failed: target_dir.is_absolute()"},
      {"", "/tmp/target", "assertion failed: source_dir.is_absolute()"},
  };
  for (const Case& c : cases) {
    try {
      Result<void> ignored = copy_directory_tree(c.source, c.target, lifetime.ref());
      // Reached only if the call returned normally, with or without an error in its result.
      ADD_FAILURE() << "no fatal error for " << c.source << " -> " << c.target;
    } catch (const FatalError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

// Runs the copy with the rights of an ordinary user and returns "ok" or the
// error text. As root, `owned_root` is handed to nobody and the copy runs in
// a child process switched to that user. Returns nullopt when that switch is
// not possible.
std::optional<std::string> copy_as_ordinary_user(const fs::path& owned_root, const fs::path& source,
                                                  const fs::path& target) {
  if (::geteuid() != 0) {
    Lifetime lifetime;
    return outcome(copy_directory_tree(source, target, lifetime.ref()));
  }
  // Ownership changes before the fork, while the process still has root's rights. lchown acts on a
  // link itself, so nothing that a link points to changes hands.
  EXPECT_EQ(::lchown(owned_root.c_str(), kNobodyId, kNobodyId), 0);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(owned_root)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), kNobodyId, kNobodyId), 0) << entry.path();
  }
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // This one-byte marker differs from "ok" and from the error texts, so the parent can tell a
    // failed switch from a result of the copy.
    std::string text = "\x01";  // could not switch users
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid. Clearing the supplementary groups keeps root's group rights from influencing
    // the result.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobodyId) == 0 && ::setuid(kNobodyId) == 0) {
      Lifetime lifetime;
      text = outcome(copy_directory_tree(source, target, lifetime.ref()));
    }
    // The short text fits into the pipe's buffer, so the child does not wait for the parent to
    // read. It then leaves through _exit, which skips the exit handlers and buffered output
    // inherited from the test process.
    ssize_t written = ::write(fds[1], text.data(), text.size());
    (void)written;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  // Reading ends when every write end is closed. That is why the parent closes its own copy first;
  // otherwise this loop would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (text == "\x01") return std::nullopt;
  return text;
}

// The copy gives the target the source's mode 0555 and then may not create "f" in it, which yields
// EACCES (13). Root would pass this check, hence the helper.
TEST(CopyDirectoryTree, ReadOnlySourceDirectoryBlocksItsOwnEntries) {
  testing::TempDir temp;
  const fs::path owned = temp.path() / "owned";
  make_dir(owned, 0755);
  const fs::path source = owned / "source";
  make_dir(source, 0755);
  write_file(source / "f", "data", 0644);
  // The directory is locked only after "f" has been written, because an ordinary user could not
  // create the file afterwards.
  ASSERT_EQ(::chmod(source.c_str(), 0555), 0);
  const fs::path target = owned / "target";

  std::optional<std::string> result = copy_as_ordinary_user(owned, source, target);
  if (!result) GTEST_SKIP() << "cannot run the copy as an ordinary user (uid 65534) here";
  EXPECT_EQ(*result, "Permission denied (os error 13)");
  // The target got the source's mode before its first entry was copied.
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace mox
