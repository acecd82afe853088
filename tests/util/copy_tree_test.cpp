/*
 * Checks copy_directory_tree on real trees: what it copies, which errors it reports, and what it
 * leaves on disk after refusing or failing. Most tests build a source with exact modes, run the
 * copy under a Lifetime, compare its result as text through outcome(), and compare the target with
 * an expected map through describe_tree(). The link tests cover loops, links to a directory above
 * the source and links into the copy itself. One test needs permissions enforced, so under root it
 * runs the copy in a child process with another user id.
 */
#include <dirent.h>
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

// The mode is set by chmod after writing, since the umask would trim a mode given at creation and
// a read-only file could not be filled. A failed ASSERT leaves this helper, not the calling test.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_dir(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  // chmod ignores the umask, so the directory gets exactly `mode`.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Does not follow links, so even a dangling link left in a target would be noticed.
bool exists_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Success and failure become one string, so a single comparison checks both and a mismatch prints
// the actual error.
std::string outcome(const Result<void>& result) { return result ? std::string("ok") : result.error().text(); }

// Everything under `root` as "relative path" -> "kind mode [contents]", links
// not followed, so a copied link shows as what it was copied as.
std::map<std::string, std::string> describe_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    char mode[8];
    // The mask leaves at most four octal digits, which fit the buffer with their terminator. It
    // keeps the setuid, setgid and sticky bits, so a stray one would show up.
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    // The lstat above did not follow links, so a link that was copied as a link would appear as
    // "other".
    std::string text = S_ISDIR(st.st_mode) ? "dir " : S_ISREG(st.st_mode) ? "file " : "other ";
    text += mode;
    // The separating space is added even when there is no content, so an empty file with mode 0600
    // reads "file 0600 " with a trailing space.
    if (S_ISREG(st.st_mode)) text += " " + read_file(entry.path());
    out[fs::relative(entry.path(), root).native()] = text;
  }
  return out;
}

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
  fs::create_symlink(source / "a.txt", source / "file_link");
  fs::create_directory_symlink(source / "sub" / "deeper", source / "dir_link");
  // One MiB and 17 bytes, so that a copy working in power-of-two blocks has to handle a short last
  // piece.
  const std::string big(1024 * 1024 + 17, 'z');
  write_file(source / "big.bin", big, 0644);

  const fs::path target = temp.path() / "target";
  Lifetime lifetime;
  ASSERT_EQ(outcome(copy_directory_tree(source, target, lifetime.ref())), "ok");

  // describe_tree lists what is below its root but not the root itself, so the target's own mode
  // is checked here.
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Links are expected as what they point to: `file_link` as a second copy of a.txt, `dir_link` as
  // a real directory with its own copies of the files in sub/deeper.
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

TEST(CopyDirectoryTree, SourceGivenWithDotsAndTrailingSeparatorCopiesTheSame) {
  testing::TempDir temp;
  make_dir(temp.path() / "source", 0755);
  make_dir(temp.path() / "source" / "d", 0755);
  write_file(temp.path() / "source" / "d" / "f", "x", 0644);
  // Joining "." and an empty last part gives "..././source/". The copied names must not pick up
  // anything from that spelling.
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
  // The target exists already, the target's parent is missing, and the source is missing. The
  // expected texts are the plain system errors.
  const std::vector<Case> cases = {
      {source, temp.path() / "existing", "File exists (os error 17)"},
      {source, temp.path() / "no" / "parent", "No such file or directory (os error 2)"},
      {temp.path() / "missing", temp.path() / "t1", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    Lifetime lifetime;
    EXPECT_EQ(outcome(copy_directory_tree(c.source, c.target, lifetime.ref())), c.expected) << c.target;
  }
  // The copy must not create missing parents for its target, nor leave an empty target behind when
  // the source does not exist.
  EXPECT_FALSE(exists_nofollow(temp.path() / "no"));
  EXPECT_FALSE(exists_nofollow(temp.path() / "t1"));
  // The directory that was in the way keeps its content and gains nothing from the source.
  EXPECT_EQ(describe_tree(temp.path() / "existing"), (std::map<std::string, std::string>{{"kept", "file 0644 kept"}}));
}

TEST(CopyDirectoryTree, SourceThatIsAFileIsCopiedAsAFile) {
  testing::TempDir temp;
  // Mode 0604 differs from the 0644 that an ordinary create gives under umask 022, so seeing it on
  // the copy shows that the mode was carried over.
  write_file(temp.path() / "f", "data", 0604);
  Lifetime lifetime;
  ASSERT_EQ(outcome(copy_directory_tree(temp.path() / "f", temp.path() / "copy", lifetime.ref())), "ok");
  EXPECT_EQ(describe_tree(temp.path()),
            (std::map<std::string, std::string>{{"f", "file 0604 data"}, {"copy", "file 0604 data"}}));
}

TEST(CopyDirectoryTree, SourceFileThatIsNotRegularFailsWithoutWaiting) {
  testing::TempDir temp;
  const fs::path source = temp.path() / "source";
  make_dir(source, 0755);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // copy that simply opened its sources would hang the test.
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0644), 0);
  Lifetime lifetime;
  Result<void> result = copy_directory_tree(source, temp.path() / "target", lifetime.ref());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the source path is not an existing regular file");
  // Code 0 means that the refusal comes from the copy's own check and not from a failed system
  // call.
  EXPECT_EQ(result.error().os_code(), 0);
}

TEST(CopyDirectoryTree, TerminatedLifetimeCopiesNothingAndSucceeds) {
  testing::TempDir temp;
  const fs::path source = temp.path() / "source";
  make_dir(source, 0755);
  write_file(source / "f", "data", 0644);
  Lifetime lifetime;
  // Terminated before the copy starts, so not even the top directory of the target is made. The
  // result is still "ok", so a caller cannot tell from it alone that nothing was copied.
  lifetime.terminate();
  EXPECT_EQ(outcome(copy_directory_tree(source, temp.path() / "target", lifetime.ref())), "ok");
  EXPECT_FALSE(exists_nofollow(temp.path() / "target"));
}

// A path that is not absolute raises FatalError instead of returning an error.
TEST(CopyDirectoryTree, RelativePathsAreBrokenInvariants) {
  Lifetime lifetime;
  struct Case {
    fs::path source;
    fs::path target;
    std::string message;
  };
  // Each case has just one path that is not absolute, so the message shows which assertion fired.
  // The empty path counts as relative.
  const std::vector<Case> cases = {
      {"relative/source", "/tmp/target", "assertion failed: source_dir.is_absolute()"},
      {"/tmp/source", "relative/target", "assertion failed: target_dir.is_absolute()"},
      {"", "/tmp/target", "assertion failed: source_dir.is_absolute()"},
  };
  for (const Case& c : cases) {
    try {
      Result<void> ignored = copy_directory_tree(c.source, c.target, lifetime.ref());
      ADD_FAILURE() << "no fatal error for " << c.source << " -> " << c.target;
    } catch (const FatalError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

// The names of `dir` in the order reading the directory gives them, which is
// the order the walk pushes them (and so the reverse of the order it copies
// them in).
std::vector<std::string> names_in_listing_order(const fs::path& dir) {
  // Left unsorted on purpose: the order depends on the file system, and the loop test derives its
  // expectation from it.
  std::vector<std::string> out;
  DIR* stream = ::opendir(dir.c_str());
  EXPECT_NE(stream, nullptr) << dir;
  // EXPECT does not leave the function, so the null stream has to be caught here before readdir
  // gets it.
  if (stream == nullptr) return out;
  while (const dirent* ent = ::readdir(stream)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(stream);
  return out;
}

TEST(CopyDirectoryTree, TargetThatIsTheSourceOrInsideItIsRefusedBeforeAnythingIsCopied) {
  testing::TempDir temp;
  const fs::path source = temp.path() / "src";
  make_dir(source, 0755);
  make_dir(source / "sub", 0755);
  write_file(source / "sub" / "f", "data", 0644);
  fs::create_directory_symlink(source, temp.path() / "src_link");
  // Taken before the first case and compared after each one, so a refusal that had already created
  // something inside the source would be caught.
  const std::map<std::string, std::string> source_tree = describe_tree(source);
  const std::string src = source.native();
  const std::string link = (temp.path() / "src_link").native();

  struct Case {
    std::string source;
    std::string target;
    std::string expected;
  };
  // Inside or identical is decided by where the paths lead, while the message quotes them as
  // given. For example, src/sub/../copy leads to src/copy and is inside, and src_link/sub/.. leads
  // to src itself. The last case has a regular file as its source.
  const std::vector<Case> cases = {
      {src, src + "/sub/copy", "cannot copy directory " + src + " into itself: " + src + "/sub/copy is inside it"},
      {src, src + "/copy/", "cannot copy directory " + src + " into itself: " + src + "/copy/ is inside it"},
      {src, src + "/sub/../copy",
       "cannot copy directory " + src + " into itself: " + src + "/sub/../copy is inside it"},
      // Through a link to the source, on either side.
      {link, src + "/sub/copy", "cannot copy directory " + link + " into itself: " + src + "/sub/copy is inside it"},
      {src, link + "/sub/copy", "cannot copy directory " + src + " into itself: " + link + "/sub/copy is inside it"},
      {link + "/", src + "/copy", "cannot copy directory " + link + "/ into itself: " + src + "/copy is inside it"},
      // The source itself.
      {src, src, "cannot copy " + src + " onto itself"},
      {src, src + "/.", "cannot copy " + src + " onto itself"},
      {src, link + "/sub/..", "cannot copy " + src + " onto itself"},
      {src + "/sub/f", src + "/sub/f", "cannot copy " + src + "/sub/f onto itself"},
  };
  for (const Case& c : cases) {
    Lifetime lifetime;
    Result<void> result = copy_directory_tree(c.source, c.target, lifetime.ref());
    EXPECT_EQ(outcome(result), c.expected) << c.source << " -> " << c.target;
    // An unexpected success yields -1, so it fails this check as well instead of passing for code
    // 0.
    EXPECT_EQ(result ? -1 : result.error().os_code(), 0) << c.target;
    EXPECT_EQ(describe_tree(source), source_tree) << c.target;
  }
  EXPECT_FALSE(exists_nofollow(source / "sub" / "copy"));
  EXPECT_FALSE(exists_nofollow(source / "copy"));
  EXPECT_EQ(read_file(source / "sub" / "f"), "data");
}

TEST(CopyDirectoryTree, TargetWhosePathOnlyBeginsWithTheSourcesTextIsNotInsideIt) {
  testing::TempDir temp;
  make_dir(temp.path() / "b", 0755);
  write_file(temp.path() / "b" / "f", "x", 0644);
  const std::map<std::string, std::string> expected = {{"f", "file 0644 x"}};
  // As plain text these names all begin with "b", the source's name, but they are siblings.
  // Comparing string prefixes instead of whole path components would refuse them.
  for (const char* name : {"bc", "b.copy", "b-"}) {
    Lifetime lifetime;
    EXPECT_EQ(outcome(copy_directory_tree(temp.path() / "b", temp.path() / name, lifetime.ref())), "ok") << name;
    EXPECT_EQ(describe_tree(temp.path() / name), expected) << name;
  }
}

TEST(CopyDirectoryTree, LinkLoopStopsTheCopyAtTheLoopNamingItsPath) {
  struct Case {
    std::string link_dir;   // where the link l is, below the source
    std::string link_text;  // what it points to
    std::string leads_to;   // the ancestor it leads back to, below the source ("" for the source)
  };
  // The link text is resolved from the directory that holds the link: "../.." in src/sub/deeper
  // leads to src, and ".." there leads to src/sub. An empty text stands for a link made with the
  // source's absolute path.
  const std::vector<Case> cases = {
      {"sub", ".", "sub"},         {"sub", "..", ""},      {"sub/deeper", "..", "sub"},
      {"sub/deeper", "../..", ""}, {"sub/deeper", "", ""},  // the source's absolute path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_dir + "/l -> " + c.link_text);
    testing::TempDir temp;
    const fs::path source = temp.path() / "src";
    make_dir(source, 0755);
    make_dir(source / "sub", 0750);
    make_dir(source / "sub" / "deeper", 0700);
    const fs::path link_dir = source / c.link_dir;
    // Several files beside the link, so that some can be listed before it and some after. Each
    // file holds its own name as content, which the expectation below relies on.
    for (const char* name : {"f1", "f2", "f3"}) write_file(link_dir / name, name, 0644);
    fs::create_symlink(c.link_text.empty() ? source : fs::path(c.link_text), link_dir / "l");

    const fs::path target = temp.path() / "copy";
    Lifetime lifetime;
    Result<void> result = copy_directory_tree(source, target, lifetime.ref());
    // The error has to name the directory that the link returns to, which is not always the top of
    // the source.
    const std::string ancestor = c.leads_to.empty() ? source.native() : (source / c.leads_to).native();
    EXPECT_EQ(outcome(result), (link_dir / "l").native() + ": a symbolic link loop leads back to " + ancestor);
    EXPECT_EQ(result ? -1 : result.error().os_code(), 0);

    // Copied: the directories down to the link's, and the entries of that
    // one that the walk took before the link (those listed after it);
    // nothing of the link itself or below it.
    std::map<std::string, std::string> expected = {{"sub", "dir 0750"}};
    if (c.link_dir == "sub/deeper") expected["sub/deeper"] = "dir 0700";
    // Entries listed after the link were copied before it. If the listing is f1, l, f3, f2, the
    // walk copies f2 and f3, then stops at l, so f1 is missing from the target.
    bool after_link = false;
    for (const std::string& name : names_in_listing_order(link_dir)) {
      if (name == "l") {
        after_link = true;
      } else if (after_link) {
        // When the link is in `sub`, the directory `deeper` is one of its siblings and is empty,
        // so its own line is all it adds.
        expected[c.link_dir + "/" + name] = name == "deeper" ? "dir 0700" : "file 0644 " + name;
      }
    }
    EXPECT_EQ(describe_tree(target), expected);
    EXPECT_FALSE(exists_nofollow(target / c.link_dir / "l"));
  }
}

// A link to a directory that holds the source would copy everything beside
// the source (a link to "/" would copy the machine) before it came back.
TEST(CopyDirectoryTree, LinkToADirectoryHoldingTheSourceIsRefusedBeforeItsContents) {
  testing::TempDir temp;
  const fs::path outer = temp.path() / "outer";
  const fs::path source = outer / "src";
  make_dir(outer, 0755);
  make_dir(source, 0755);
  make_dir(source / "sub", 0755);
  write_file(outer / "beside", "not to be copied", 0644);
  // An absolute and a relative spelling of the same directory: from src/sub, "../.." leads to
  // `outer`.
  for (const std::string& link_text : {outer.native(), std::string("../..")}) {
    SCOPED_TRACE(link_text);
    // Removes the previous round's link and not what it points to; in the first round there is
    // nothing to remove.
    fs::remove(source / "sub" / "l");
    fs::create_symlink(link_text, source / "sub" / "l");
    const fs::path target = temp.path() / "copy";
    // The previous round left a partial copy, and an existing target would fail with "File exists"
    // before the link was reached.
    fs::remove_all(target);
    Lifetime lifetime;
    Result<void> result = copy_directory_tree(source, target, lifetime.ref());
    // The message gives the link as reached through the source, but the directory it leads to in
    // canonical form, so the expected text is resolved too.
    EXPECT_EQ(outcome(result), (source / "sub" / "l").native() + ": a symbolic link leads to " +
                                   fs::canonical(outer).native() + ", which holds the directory being copied");
    // `sub` was made before its link was examined. Neither `l` nor `beside` may appear, as that
    // would mean the copy had entered `outer`.
    EXPECT_EQ(describe_tree(target), (std::map<std::string, std::string>{{"sub", "dir 0755"}}));
  }
}

TEST(CopyDirectoryTree, LinkThatLeadsIntoTheNewCopyIsRefused) {
  struct Case {
    std::string link_to;  // below the temp directory
    std::string target;   // below the temp directory
    std::map<std::string, std::string> copied;
  };
  // In the first case `l` leads to a real directory, so it is entered and copied, and the refusal
  // comes at the `copy` found inside it. In the second case `l` is itself the target, so nothing
  // is copied below the top directory.
  const std::vector<Case> cases = {
      // To the directory the target is made in: its listing holds the target.
      {"out", "out/copy", {{"l", "dir 0755"}}},
      // To the target itself, which only exists once the copy has begun.
      {"copy", "copy", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_to + " " + c.target);
    testing::TempDir temp;
    const fs::path source = temp.path() / "src";
    make_dir(source, 0755);
    make_dir(temp.path() / "out", 0755);
    // In the second case this link dangles when it is made and starts to resolve once the copy has
    // created its target, so looking at the source beforehand could not find the problem.
    fs::create_directory_symlink(temp.path() / c.link_to, source / "l");
    const fs::path target = temp.path() / c.target;

    Lifetime lifetime;
    Result<void> result = copy_directory_tree(source, target, lifetime.ref());
    // An empty `copied` marks the case where the link itself is refused; otherwise the refused
    // path is one level further down.
    const std::string entered = c.copied.empty() ? "/l" : "/l/copy";
    EXPECT_EQ(outcome(result),
              source.native() + entered + ": a symbolic link leads into the copy being made at " + target.native());
    EXPECT_EQ(result ? -1 : result.error().os_code(), 0);
    EXPECT_EQ(describe_tree(target), c.copied);
  }
}

TEST(CopyDirectoryTree, TwoLinksToOneSiblingAreNoLoopAndBothAreCopied) {
  testing::TempDir temp;
  const fs::path source = temp.path() / "src";
  make_dir(source, 0755);
  make_dir(source / "d", 0751);
  write_file(source / "d" / "f", "shared", 0640);
  make_dir(source / "d" / "inner", 0700);
  // An absolute link, a relative one and one from a neighbouring directory all lead to `d`. It is
  // therefore visited four times, but never from inside itself, so refusing directories merely
  // because they were seen before would break this.
  fs::create_directory_symlink(source / "d", source / "l1");
  fs::create_directory_symlink("d", source / "l2");
  make_dir(source / "other", 0755);
  fs::create_directory_symlink("../d", source / "other" / "l3");

  Lifetime lifetime;
  ASSERT_EQ(outcome(copy_directory_tree(source, temp.path() / "copy", lifetime.ref())), "ok");
  std::map<std::string, std::string> expected = {{"other", "dir 0755"}};
  // Each route yields a full copy of its own, with the modes of `d` and `inner`.
  for (const char* name : {"d", "l1", "l2", "other/l3"}) {
    const std::string dir = name;
    expected[dir] = "dir 0751";
    expected[dir + "/f"] = "file 0640 shared";
    expected[dir + "/inner"] = "dir 0700";
  }
  EXPECT_EQ(describe_tree(temp.path() / "copy"), expected);
}

// Runs the copy with the rights of an ordinary user and returns "ok" or the
// error text. As root, `owned_root` is handed to nobody and the copy runs in
// a child process switched to that user. Returns nullopt when that switch is
// not possible.
std::optional<std::string> copy_as_ordinary_user(const fs::path& owned_root, const fs::path& source,
                                                 const fs::path& target) {
  // Without root, permissions already apply to this process, so the copy can run right here.
  if (::geteuid() != 0) {
    Lifetime lifetime;
    return outcome(copy_directory_tree(source, target, lifetime.ref()));
  }
  // The new owner must be able to create the target inside `owned_root` and read the source, so
  // the whole tree changes hands. lchown changes a link itself and not what it points to.
  EXPECT_EQ(::lchown(owned_root.c_str(), kNobodyId, kNobodyId), 0);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(owned_root)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), kNobodyId, kNobodyId), 0) << entry.path();
  }
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // Giving up root cannot be undone, so it happens in a child; the parent keeps its rights and
  // receives the outcome through the pipe.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = "\x01";  // could not switch users
    // The order matters: setgroups and setgid need the privileges that setuid gives away. Dropping
    // the supplementary groups keeps root's groups from granting access.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobodyId) == 0 && ::setuid(kNobodyId) == 0) {
      Lifetime lifetime;
      text = outcome(copy_directory_tree(source, target, lifetime.ref()));
    }
    // _exit then ends the child without unwinding or exit handlers, so the test's objects are left
    // to the parent.
    ssize_t written = ::write(fds[1], text.data(), text.size());
    (void)written;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, which arrives once the child has exited, because the parent has
  // closed its own write end. Reading before waitpid also keeps a long text from blocking the
  // child on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Neither "ok" nor an error text consists of this single byte, so it can stand for a failed
  // switch.
  if (text == "\x01") return std::nullopt;
  return text;
}

TEST(CopyDirectoryTree, ReadOnlySourceDirectoryBlocksItsOwnEntries) {
  testing::TempDir temp;
  const fs::path owned = temp.path() / "owned";
  make_dir(owned, 0755);
  const fs::path source = owned / "source";
  make_dir(source, 0755);
  write_file(source / "f", "data", 0644);
  // Done after `f` is written, because an ordinary owner could no longer create it in a directory
  // without write permission.
  ASSERT_EQ(::chmod(source.c_str(), 0555), 0);
  const fs::path target = owned / "target";

  std::optional<std::string> result = copy_as_ordinary_user(owned, source, target);
  if (!result) GTEST_SKIP() << "cannot run the copy as an ordinary user (uid 65534) here";
  // Mode 0555 still lets the source be listed and read, so the denial comes from creating `f` in
  // the target, which has taken over that mode. Root would bypass the check, hence the helper.
  EXPECT_EQ(*result, "Permission denied (os error 13)");
  // The target got the source's mode before its first entry was copied.
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace mox
