// Black-box tests of the built daemon's log directory on a shared host: a
// directory that another user prepared (or a link to one) is refused, the
// daemon says why on standard output and goes on logging to the console, and
// no file it can reach through that directory is written.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.hpp"
#include "support/files.hpp"

namespace mox::testing {
namespace {

namespace fs = std::filesystem;

// A uid no account on the test machine has.
constexpr uid_t kOtherUid = 54321;
constexpr std::string_view kVictimContent = "victim content: must never change\n";

TEST(LogSafety, TheDaemonRefusesALogDirectoryAnotherUserOwns) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: only root can give a directory to another user (uid " << kOtherUid << ")";
  }
  struct Case {
    std::string name;
    // Prepares the --logs-path value in `base`; `victim` is a file the
    // daemon's user may write.
    std::function<fs::path(const fs::path& base, const fs::path& victim)> prepare;
    std::string reason;                     // after "Failed to create file appender: log directory <path> "
    std::vector<std::string> left_in_base;  // what `base` holds afterwards, victim included
    std::vector<std::string> left_in_logs;  // what the directory the path names holds afterwards
  };
  const Case cases[] = {
      {"a directory another user owns, holding a link to the victim as moxhaven.log",
       [](const fs::path& base, const fs::path& victim) {
         const fs::path logs = base / "logs";
         fs::create_directory(logs);
         fs::create_symlink(victim, logs / "moxhaven.log");
         EXPECT_EQ(::lchown((logs / "moxhaven.log").c_str(), kOtherUid, kOtherUid), 0);
         EXPECT_EQ(::chown(logs.c_str(), kOtherUid, kOtherUid), 0);
         return logs;
       },
       "is owned by uid 54321, not by this user (uid 0)",
       {"logs", "victim.txt"},
       {"moxhaven.log"}},
      {"a symbolic link another user owns, naming a directory of ours",
       [](const fs::path& base, const fs::path&) {
         fs::create_directory(base / "ours");
         fs::create_symlink(base / "ours", base / "logs");
         EXPECT_EQ(::lchown((base / "logs").c_str(), kOtherUid, kOtherUid), 0);
         return base / "logs";
       },
       "is a symbolic link owned by uid 54321, not by this user (uid 0)",
       {"logs", "ours", "victim.txt"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path victim = dir.path() / "victim.txt";
    std::ofstream(victim, std::ios::binary) << kVictimContent;
    const fs::path logs = c.prepare(dir.path(), victim);

    const std::uint16_t port = free_port();
    Daemon::Options options = Daemon::serving(port, {"--logs-path", logs.string()});
    options.env["MOX_LOG"] = "info";
    Daemon daemon(std::move(options));
    ASSERT_TRUE(wait_for_port(port)) << daemon.out() << daemon.err();
    // A connection, so that the daemon has served something while the
    // directory is in place.
    const int socket = connect_tcp("127.0.0.1", port);
    EXPECT_GE(socket, 0);
    if (socket >= 0) ::close(socket);
    daemon.close_stdin();
    const std::optional<int> status = daemon.wait();

    ASSERT_TRUE(status.has_value()) << daemon.out() << daemon.err();
    EXPECT_EQ(*status, 0) << daemon.out() << daemon.err();
    const std::string out = daemon.out();
    EXPECT_NE(out.find("Failed to create file appender: log directory " + logs.native() + " " + c.reason + "\n"),
              std::string::npos)
        << out;
    // Without the file, the console carries the records.
    EXPECT_NE(out.find(" INFO server] moxhaven-server started with"), std::string::npos) << out;
    EXPECT_EQ(read_file(victim), kVictimContent);
    EXPECT_EQ(names_in(dir.path()), c.left_in_base);
    EXPECT_EQ(names_in(logs), c.left_in_logs) << "nothing is created in a refused directory";
  }
}

}  // namespace
}  // namespace mox::testing
