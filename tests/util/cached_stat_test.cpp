#include "util/cached_stat.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace mox {
namespace {

namespace fs = std::filesystem;

// True when the kernel has the calls the cached stat needs (6.12 and later).
bool kernel_has_unique_mount_ids() {
  utsname u{};
  if (::uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

// A scratch directory on tmpfs, whose attributes always live in memory.
class TmpfsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statfs sfs {};
    if (::statfs("/dev/shm", &sfs) != 0 || sfs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "/dev/shm is not tmpfs";
    if (!kernel_has_unique_mount_ids()) GTEST_SKIP() << "kernel older than 6.12";
    std::string templ = "/dev/shm/mox-cached-stat-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// The cached answer is the answer lstat gives, a link not followed.
TEST_F(TmpfsDir, AnswersAsLstatWithoutFollowingLinks) {
  std::ofstream(dir_ / "file") << "twelve bytes";
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("file", dir_ / "link");
  fs::create_symlink("missing", dir_ / "dangling");
  for (const char* name : {"file", "sub", "link", "dangling"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir_ / name).string();
    struct stat expected {};
    ASSERT_EQ(::lstat(path.c_str(), &expected), 0);
    (void)::lstat(path.c_str(), &expected);  // the name is now in the cache
    auto cached = lstat_if_cached(path.c_str());
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->st_ino, expected.st_ino);
    EXPECT_EQ(cached->st_mode, expected.st_mode);
    EXPECT_EQ(cached->st_size, expected.st_size);
    EXPECT_EQ(cached->st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
  }
}

// Whatever cannot be answered from memory is left to the blocking stat:
// a missing name (its error is worded there), and file systems outside the
// local ones (procfs here).
TEST_F(TmpfsDir, LeavesEverythingElseToTheBlockingStat) {
  for (const std::string& path : {(dir_ / "missing").string(), (dir_ / "missing" / "deeper").string(),
                                  std::string("/proc/self/status"), std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(lstat_if_cached(path.c_str()).has_value());
  }
}

}  // namespace
}  // namespace mox
