/*
 * Exercises TempDirs on real directories: creation under various TMPDIR values and umasks,
 * disposal of trees that hold links or have partly vanished, and use from many threads. The
 * fixture points TMPDIR at a scratch directory, so a test can judge a disposal by listing what is
 * left there. Environment, umask and working directory belong to the whole process, so guard
 * objects or explicit steps put them back.
 */
#include "temp_dirs/temp_dirs.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logs/fatal.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one test and restores the
// previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // variable is changed.
    if (const char* old = ::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    // An empty string and no value differ: the first sets the variable to "", the second removes
    // it.
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Not a copy, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory under /tmp, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = "/tmp/mox-temp-dirs-test-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable string and is
    // read again afterwards.
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// lstat looks at the name itself, so a dangling link counts as existing.
bool exists_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

// TMPDIR pointing at a scratch directory for the length of a test.
class TempDirsTest : public ::testing::Test {
 protected:
  // The order of these members matters: `env_` needs the scratch path at construction, and on
  // destruction TMPDIR is restored before the directory it named is removed.
  ScratchDir tmpdir_;
  ScopedEnv env_{"TMPDIR", tmpdir_.path().string()};
  TempDirs dirs_;
};

TEST_F(TempDirsTest, CreatesNamedEmptyDirectoryUnderTmpdir) {
  Result<fs::path> path = dirs_.create();
  ASSERT_TRUE(path) << path.error().text();

  EXPECT_EQ(path->parent_path(), tmpdir_.path());
  const std::string name = path->filename().string();
  // Six characters of "tolva-" and twenty more, drawn from a-z and 2-7.
  ASSERT_EQ(name.size(), 26u) << name;
  EXPECT_EQ(name.substr(0, 6), "tolva-");
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 6), std::string::npos) << name;
  ASSERT_TRUE(fs::is_directory(*path));
  EXPECT_TRUE(fs::is_empty(*path));
  dirs_.dispose();
}

// Sets the process's umask for one test and restores the previous one.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST_F(TempDirsTest, CreatedDirectoryIsForItsOwnerOnly) {
  // A plain mkdir with mode 0777 would give 0755, 0777 and 0700 under these masks, so getting 0700
  // three times shows that the umask does not decide the mode.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    ScopedUmask scoped(mask);
    Result<fs::path> path = dirs_.create();
    ASSERT_TRUE(path) << path.error().text();
    struct stat st;
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "umask " << std::oct << mask;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  dirs_.dispose();
}

TEST_F(TempDirsTest, TwoCreatesGiveTwoDirectories) {
  Result<fs::path> first = dirs_.create();
  Result<fs::path> second = dirs_.create();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(entries(tmpdir_.path()).size(), 2u);
  dirs_.dispose();
}

TEST_F(TempDirsTest, MissingParentIsTheOsNotFoundError) {
  const fs::path missing = tmpdir_.path() / "missing";
  {
    // `dirs_` already exists at this point, so the failure also shows that TMPDIR is read when
    // create() runs. The block's end brings the scratch directory back for the second half.
    ScopedEnv env("TMPDIR", missing.string());
    Result<fs::path> path = dirs_.create();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(path.error().os_code(), ENOENT);
  }
  EXPECT_FALSE(exists_nofollow(missing));
  // The holder is still usable.
  Result<fs::path> path = dirs_.create();
  ASSERT_TRUE(path) << path.error().text();
  dirs_.dispose();
  EXPECT_TRUE(entries(tmpdir_.path()).empty());
}

TEST_F(TempDirsTest, EmptyTmpdirIsTakenAsIsRelativeToWorkingDirectory) {
  ScopedEnv env("TMPDIR", std::string());
  const fs::path old_cwd = fs::current_path();
  // An empty TMPDIR yields a relative path, so the scratch directory becomes the working directory
  // while create() runs. It is switched back before the first ASSERT, which could otherwise leave
  // the test early and affect later ones.
  fs::current_path(tmpdir_.path());
  Result<fs::path> path = dirs_.create();
  fs::current_path(old_cwd);

  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(path->is_relative()) << *path;
  EXPECT_EQ(path->parent_path(), fs::path());
  EXPECT_TRUE(fs::is_directory(tmpdir_.path() / *path));
  // Removed by its full path, because the relative one no longer resolves from the restored
  // working directory.
  fs::remove(tmpdir_.path() / *path);
}

TEST(TempDirs, UnsetTmpdirMeansSlashTmp) {
  ScopedEnv env("TMPDIR", std::nullopt);
  TempDirs dirs;
  Result<fs::path> path = dirs.create();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path->parent_path(), fs::path("/tmp"));
  EXPECT_TRUE(fs::is_directory(*path));
  dirs.dispose();
  EXPECT_FALSE(exists_nofollow(*path));
  std::error_code ec;
  fs::remove(*path, ec);  // in case disposal failed
}

TEST_F(TempDirsTest, DisposeDeletesContentsWithoutFollowingLinks) {
  // Lies outside the directories being disposed of, and is reached by a directory link in one and
  // a file link in the other. Disposal has to remove the links and leave `precious` with its text.
  ScratchDir outside;
  const fs::path precious = outside.path() / "precious.txt";
  std::ofstream(precious) << "keep me";

  Result<fs::path> first = dirs_.create();
  Result<fs::path> second = dirs_.create();
  ASSERT_TRUE(first && second);
  fs::create_directories(*first / "sub" / "subsub");
  std::ofstream(*first / "sub" / "subsub" / "file.txt") << "data";
  std::ofstream(*first / "read_only.txt") << "ro";
  fs::permissions(*first / "read_only.txt", fs::perms::owner_read);
  fs::create_directory_symlink(outside.path(), *first / "sub" / "to_outside");
  fs::create_symlink(precious, *second / "to_precious");

  dirs_.dispose();

  EXPECT_TRUE(entries(tmpdir_.path()).empty());
  std::ifstream in(precious);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(TempDirsTest, DirectoryGoneBeforeDisposeIsSkipped) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 3; ++i) {
    Result<fs::path> path = dirs_.create();
    ASSERT_TRUE(path);
    std::ofstream(*path / "file") << i;
    paths.push_back(*path);
  }
  // Remove the first one, so that a failure early in the set must not stop
  // the deletion of the rest.
  fs::remove_all(paths[0]);

  dirs_.dispose();

  EXPECT_TRUE(entries(tmpdir_.path()).empty());
}

TEST_F(TempDirsTest, CreateAfterDisposeIsFatalAndLeavesItsDirectory) {
  ASSERT_TRUE(dirs_.create());
  dirs_.dispose();
  dirs_.dispose();  // a second disposal does nothing
  EXPECT_TRUE(entries(tmpdir_.path()).empty());

  try {
    (void)dirs_.create();
    ADD_FAILURE() << "create after dispose returned";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "this TempDirs is already disposed");
  }
  // Like the call above, this refused call leaves a directory behind, which makes the two counted
  // below.
  EXPECT_THROW((void)dirs_.create(), FatalError);
  // The directories made before the check stay on disk.
  EXPECT_EQ(entries(tmpdir_.path()).size(), 2u);
}

TEST_F(TempDirsTest, ConcurrentCreatesAreAllRecordedAndDisposed) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // Sized before the threads start, and thread t appends to made[t] alone, so the lists need no
  // lock and `dirs_` is the object under contention.
  std::vector<std::vector<fs::path>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &made, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Result<fs::path> path = dirs_.create();
        if (path) made[t].push_back(*path);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<fs::path> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  // The set drops duplicates and a failed create adds nothing, so reaching 8 * 25 = 200 proves
  // that the calls all succeeded with distinct paths.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));

  dirs_.dispose();
  EXPECT_TRUE(entries(tmpdir_.path()).empty());
}

}  // namespace
}  // namespace mox
