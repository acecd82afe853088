// The log directory and files on a shared host, with real files: private
// modes, links and pipes planted as the log file, directories other users
// own, a directory swapped after opening, and what rotation does with
// planted files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/appender.hpp"
#include "logs_test_support.hpp"
#include "support/files.hpp"

namespace mox::logs {
namespace {

namespace fs = std::filesystem;
using mox::testing::names_in;
using testing::FdCapture;
using testing::read_file;
using testing::split_lines;
using testing::TempDir;

using LogFileSafety = testing::LogsTest;

// A uid no account on the test machine has.
constexpr uid_t kOtherUid = 54321;
constexpr std::string_view kVictimContent = "victim content\n";

// Sets the process umask for the scope, restoring the previous one after.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

mode_t permissions(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// A record that alone passes the rotation size.
const std::string& big_record() {
  static const std::string text(kRotateSize + 1, 'z');
  return text;
}

TEST_F(LogFileSafety, CreatesPrivateDirectoriesAndFiles) {
  TempDir dir;
  const fs::path logs = dir.path() / "a" / "b";
  {
    UmaskScope mask(022);
    Result<std::unique_ptr<FileAppender>> opened = FileAppender::open(logs);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    FileAppender& appender = **opened;
    appender.append(Level::Info, "D", "server", "first");
    EXPECT_EQ(permissions(logs / "moxhaven.log"), 0600u);
    appender.append(Level::Info, "D", "server", big_record());  // rotates
    appender.append(Level::Info, "D", "server", "after");
  }
  EXPECT_EQ(permissions(dir.path() / "a"), 0700u);
  EXPECT_EQ(permissions(logs), 0700u);
  EXPECT_EQ(permissions(logs / "moxhaven.0.log"), 0600u);
  EXPECT_EQ(permissions(logs / "moxhaven.log"), 0600u) << "the file opened after rotation";
  EXPECT_EQ(read_file(logs / "moxhaven.log"), "[D INFO server] after\n");
}

TEST_F(LogFileSafety, AnExistingFileOthersCanReadBecomesPrivate) {
  TempDir dir;
  write_file(dir.path() / "moxhaven.log", "old\n");
  ASSERT_EQ(::chmod((dir.path() / "moxhaven.log").c_str(), 0664), 0);
  {
    Result<std::unique_ptr<FileAppender>> opened = FileAppender::open(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    (*opened)->append(Level::Warn, "D", "server", "new");
  }
  EXPECT_EQ(permissions(dir.path() / "moxhaven.log"), 0600u);
  EXPECT_EQ(read_file(dir.path() / "moxhaven.log"), "old\n[D WARN server] new\n");
}

TEST_F(LogFileSafety, RefusesWhatIsPlantedAsTheLogFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& logs, const fs::path& victim)> plant;
    std::string reason;  // the error text after the file's path
  };
  const Case cases[] = {
      {"symbolic link to another file",
       [](const fs::path& logs, const fs::path& victim) { fs::create_symlink(victim, logs / "moxhaven.log"); },
       "it is a symbolic link, and log files are never opened through one"},
      {"dangling symbolic link",
       [](const fs::path& logs, const fs::path&) { fs::create_symlink(logs / "absent", logs / "moxhaven.log"); },
       "it is a symbolic link, and log files are never opened through one"},
      // Without O_NONBLOCK the open would wait for a reader for good.
      {"named pipe",
       [](const fs::path& logs, const fs::path&) { ASSERT_EQ(::mkfifo((logs / "moxhaven.log").c_str(), 0600), 0); },
       "it is a named pipe, not a regular file"},
      {"directory", [](const fs::path& logs, const fs::path&) { fs::create_directory(logs / "moxhaven.log"); },
       "it is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path logs = dir.path() / "logs";
    const fs::path victim = dir.path() / "victim.txt";
    fs::create_directory(logs);
    write_file(victim, kVictimContent);
    c.plant(logs, victim);

    Result<std::unique_ptr<FileAppender>> opened = FileAppender::open(logs);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), "cannot open " + (logs / "moxhaven.log").native() + ": " + c.reason);
    EXPECT_EQ(read_file(victim), kVictimContent);
    // Nothing else appears: a dangling link's target is never created.
    EXPECT_EQ(names_in(logs), std::vector<std::string>{"moxhaven.log"});
  }
}

TEST_F(LogFileSafety, RefusesADirectoryAnotherUserOwns) {
  const uid_t me = ::geteuid();
  if (me != 0) {
    // Only root can give a directory away; the root directory is another
    // user's for everyone else.
    Result<std::unique_ptr<FileAppender>> opened = FileAppender::open("/");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), fmt::format("log directory / is owned by uid 0, not by this user (uid {})", me));
    return;
  }
  struct Case {
    std::string name;
    // Makes the path given to the appender; `real` is an empty directory.
    std::function<fs::path(const fs::path& base, const fs::path& real)> make;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"directory owned by another user",
       [](const fs::path&, const fs::path& real) {
         EXPECT_EQ(::chown(real.c_str(), kOtherUid, kOtherUid), 0);
         return real;
       },
       "is owned by uid 54321, not by this user (uid 0)"},
      {"symbolic link owned by another user, naming our directory",
       [](const fs::path& base, const fs::path& real) {
         fs::create_symlink(real, base / "link");
         EXPECT_EQ(::lchown((base / "link").c_str(), kOtherUid, kOtherUid), 0);
         return base / "link";
       },
       "is a symbolic link owned by uid 54321, not by this user (uid 0)"},
      {"our symbolic link naming a directory owned by another user",
       [](const fs::path& base, const fs::path& real) {
         EXPECT_EQ(::chown(real.c_str(), kOtherUid, kOtherUid), 0);
         fs::create_symlink(real, base / "link");
         return base / "link";
       },
       "is owned by uid 54321, not by this user (uid 0)"},
      {"our symbolic link naming our directory",
       [](const fs::path& base, const fs::path& real) {
         fs::create_symlink(real, base / "link");
         return base / "link";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path real = dir.path() / "real";
    fs::create_directory(real);
    const fs::path given = c.make(dir.path(), real);

    Result<std::unique_ptr<FileAppender>> opened = FileAppender::open(given);
    if (c.refusal.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      (*opened)->append(Level::Error, "D", "server", "kept");
      EXPECT_EQ(read_file(real / "moxhaven.log"), "[D ERROR server] kept\n");
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().text(), "log directory " + given.native() + " " + c.refusal);
      EXPECT_EQ(names_in(real), std::vector<std::string>{}) << "nothing is created in a refused directory";
    }
  }
}

TEST_F(LogFileSafety, ADirectorySwappedAfterOpeningChangesNothing) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path moved = dir.path() / "moved";
  const fs::path victim = dir.path() / "victim.txt";
  write_file(victim, kVictimContent);
  Result<std::unique_ptr<FileAppender>> opened = FileAppender::open(logs);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  FileAppender& appender = **opened;

  // The directory moves away; a new one with a link to the victim takes its
  // name.
  fs::rename(logs, moved);
  fs::create_directory(logs);
  fs::create_symlink(victim, logs / "moxhaven.log");

  appender.append(Level::Info, "D", "server", "one");
  appender.append(Level::Info, "D", "server", big_record());  // rotates
  appender.append(Level::Info, "D", "server", "two");

  EXPECT_EQ(read_file(victim), kVictimContent);
  EXPECT_EQ(names_in(logs), std::vector<std::string>{"moxhaven.log"});
  EXPECT_EQ(names_in(moved), (std::vector<std::string>{"moxhaven.0.log", "moxhaven.log"}));
  EXPECT_TRUE(read_file(moved / "moxhaven.0.log").starts_with("[D INFO server] one\n"));
  EXPECT_EQ(read_file(moved / "moxhaven.log"), "[D INFO server] two\n");
}

// A link planted in place of the active file while the daemon runs is moved
// by the rotation as a link; the new active file is a fresh regular file.
TEST_F(LogFileSafety, RotationMovesAPlantedLinkWithoutFollowingIt) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  write_file(victim, kVictimContent);
  const fs::path logs = dir.path() / "logs";
  Result<std::unique_ptr<FileAppender>> opened = FileAppender::open(logs);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  FileAppender& appender = **opened;

  fs::remove(logs / "moxhaven.log");
  fs::create_symlink(victim, logs / "moxhaven.log");
  appender.append(Level::Info, "D", "server", big_record());  // rotates
  appender.append(Level::Info, "D", "server", "next");

  EXPECT_EQ(read_file(victim), kVictimContent);
  EXPECT_TRUE(fs::is_symlink(logs / "moxhaven.0.log"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "moxhaven.log")));
  EXPECT_EQ(read_file(logs / "moxhaven.log"), "[D INFO server] next\n");
}

// When the rotation cannot move the active name away and finds a named pipe
// under it (one with a reader, so the open itself succeeds), the pipe is
// refused and reported, and later records are dropped instead of written
// into it.
TEST_F(LogFileSafety, RotationRefusesANamedPipeAsTheNewFile) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  Result<std::unique_ptr<FileAppender>> opened = FileAppender::open(logs);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  FileAppender& appender = **opened;

  // Non-empty directories under every rotated name: no rename succeeds.
  for (int i = 0; i < kRotatedFiles; ++i) {
    fs::create_directories(rotated_file_path(logs, i) / "keep");
  }
  fs::remove(logs / "moxhaven.log");
  ASSERT_EQ(::mkfifo((logs / "moxhaven.log").c_str(), 0600), 0);
  const int reader = ::open((logs / "moxhaven.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  FdCapture err(STDERR_FILENO);
  appender.append(Level::Info, "D", "server", big_record());  // rotates
  appender.append(Level::Info, "D", "server", "dropped");
  const std::string reported = err.stop();

  EXPECT_NE(reported.find("Failed to roll over log file " + (logs / "moxhaven.log").native() + ": cannot open a new " +
                          (logs / "moxhaven.log").native() + ": it is a named pipe, not a regular file\n"),
            std::string::npos)
      << reported;
  // End of file: nothing was written into the pipe, and no writer holds it.
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
}

}  // namespace
}  // namespace mox::logs
