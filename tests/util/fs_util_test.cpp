#include "util/fs_util.hpp"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace mox {
namespace {

namespace fs = std::filesystem;

// The uid and gid of "nobody", used to run permission cases without root's
// right to ignore permission bits.
constexpr uid_t kNobody = 65534;

// A fresh directory under /tmp, deleted with everything in it at the end
// (owner permissions restored first so that a failed test cannot block it).
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = "/tmp/mox-fs-util-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A missing file gives an empty string, so comparing with non-empty text also proves that the file
// still exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the link itself: a dangling link still exists, and a removed link is gone even if
// its target remains.
bool exists_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string outcome(const Result<void>& result) { return result ? std::string("ok") : result.error().text(); }

// Runs remove_tree_nofollow(path, OwnerAccess::Grant) with the rights of an
// ordinary user and returns "ok" or the error text. As root, the tree is
// handed to "nobody" and the call runs in a child process switched to that
// user; otherwise it runs here.
std::string remove_as_ordinary_user(const fs::path& owned_root, const fs::path& path) {
  if (::geteuid() != 0) return outcome(remove_tree_nofollow(path, OwnerAccess::Grant));

  std::error_code ec;
  EXPECT_EQ(::lchown(owned_root.c_str(), kNobody, kNobody), 0);
  for (auto it = fs::recursive_directory_iterator(owned_root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    EXPECT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << it->path();
  }
  EXPECT_FALSE(ec) << ec.message();

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      text = "cannot switch to nobody";
    } else {
      text = outcome(remove_tree_nofollow(path, OwnerAccess::Grant));
    }
    ssize_t ignored = ::write(pipe_fds[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST(RemoveTreeNofollow, SymlinkToDirectoryRemovesOnlyTheLink) {
  ScratchDir scratch;
  fs::path target = scratch.path() / "target";
  fs::create_directory(target);
  write_file(target / "kept.txt", "kept");
  fs::path link = scratch.path() / "link";
  fs::create_directory_symlink(target, link);

  EXPECT_EQ(outcome(remove_tree_nofollow(link, OwnerAccess::Grant)), "ok");

  EXPECT_FALSE(exists_nofollow(link));
  EXPECT_EQ(read_file(target / "kept.txt"), "kept");
}

TEST(RemoveTreeNofollow, NonDirectoriesAreUnlinked) {
  ScratchDir scratch;
  fs::path file = scratch.path() / "file";
  write_file(file, "x");
  fs::path dangling = scratch.path() / "dangling";
  fs::create_symlink(scratch.path() / "nowhere", dangling);
  fs::path fifo = scratch.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const fs::path& path : {file, dangling, fifo}) {
    EXPECT_EQ(outcome(remove_tree_nofollow(path, OwnerAccess::Grant)), "ok") << path;
    EXPECT_FALSE(exists_nofollow(path)) << path;
  }
}

TEST(RemoveTreeNofollow, DeletesTreeWithoutFollowingLinksInside) {
  ScratchDir scratch;
  fs::path outside = scratch.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "precious.txt", "precious");
  fs::path outside_file = scratch.path() / "outside.txt";
  write_file(outside_file, "also precious");

  fs::path tree = scratch.path() / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  write_file(tree / "top.txt", "1");
  write_file(tree / "a" / "b" / "c" / "deep.txt", "2");
  fs::create_directory_symlink(outside, tree / "a" / "to_outside_dir");
  fs::create_symlink(outside_file, tree / "a" / "b" / "to_outside_file");
  fs::create_symlink("..", tree / "a" / "b" / "c" / "loop");

  EXPECT_EQ(outcome(remove_tree_nofollow(tree, OwnerAccess::Grant)), "ok");

  EXPECT_FALSE(exists_nofollow(tree));
  EXPECT_EQ(read_file(outside / "precious.txt"), "precious");
  EXPECT_EQ(read_file(outside_file), "also precious");
}

TEST(RemoveTreeNofollow, DeletesWideAndDeepTrees) {
  ScratchDir scratch;
  fs::path wide = scratch.path() / "wide";
  fs::create_directory(wide);
  for (int i = 0; i < 2000; ++i) write_file(wide / ("f" + std::to_string(i)), "");

  fs::path deep = scratch.path() / "deep";
  fs::path level = deep;
  for (int i = 0; i < 200; ++i) level /= "d";
  fs::create_directories(level);
  write_file(level / "bottom.txt", "");

  EXPECT_EQ(outcome(remove_tree_nofollow(wide, OwnerAccess::Grant)), "ok");
  EXPECT_EQ(outcome(remove_tree_nofollow(deep, OwnerAccess::Grant)), "ok");
  EXPECT_FALSE(exists_nofollow(wide));
  EXPECT_FALSE(exists_nofollow(deep));
}

// Permission bits that an owner may set on parts of a tree and still expect
// it to be deletable by that owner.
TEST(RemoveTreeNofollow, DeletesReadOnlyFilesAndLockedDirectories) {
  ScratchDir scratch;
  fs::path tree = scratch.path() / "tree";
  fs::create_directory(tree);
  write_file(tree / "read_only.txt", "r");
  ::chmod((tree / "read_only.txt").c_str(), 0444);
  struct Locked {
    const char* name;
    mode_t mode;
  };
  for (Locked locked : {Locked{"r_x", 0555}, Locked{"none", 0000}, Locked{"w_x", 0300}, Locked{"r__", 0400}}) {
    fs::path dir = tree / locked.name;
    fs::create_directories(dir / "inner");
    write_file(dir / "file.txt", "x");
    write_file(dir / "inner" / "file.txt", "y");
    ::chmod((dir / "inner" / "file.txt").c_str(), 0400);
    ::chmod((dir / "inner").c_str(), locked.mode);
    ::chmod(dir.c_str(), locked.mode);
  }
  ::chmod(tree.c_str(), 0555);  // the root itself locked too

  EXPECT_EQ(remove_as_ordinary_user(scratch.path(), tree), "ok");
  EXPECT_FALSE(exists_nofollow(tree));
}

TEST(RemoveTreeNofollow, MissingPathIsNotFound) {
  ScratchDir scratch;
  Result<void> result = remove_tree_nofollow(scratch.path() / "missing", OwnerAccess::Grant);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(result.error().os_code(), ENOENT);
}

// Removing "tree" needs write permission on "parent", which is 0555. The contents are therefore
// deleted and only the last step fails with EACCES (13), so an error does not mean that the tree
// is untouched.
TEST(RemoveTreeNofollow, UnremovableRootReportsOsErrorAfterEmptyingIt) {
  ScratchDir scratch;
  fs::path parent = scratch.path() / "parent";
  fs::path tree = parent / "tree";
  fs::create_directories(tree / "sub");
  write_file(tree / "sub" / "file.txt", "x");
  ::chmod(parent.c_str(), 0555);  // the tree's own entry cannot be removed

  EXPECT_EQ(remove_as_ordinary_user(scratch.path(), tree), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_directory(tree));
  EXPECT_TRUE(fs::is_empty(tree));
  // Nothing outside the tree had its permissions changed.
  EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms(0555));
}

}  // namespace
}  // namespace mox
