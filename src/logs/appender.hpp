// Log appenders and the line format they share:
//   "[{date} {LEVEL} {target}] {message}\n"
// with the local date and time in RFC 3339 form. The console appender writes
// to a stdio stream (standard output in the daemon); the file appender writes
// "moxhaven.log" in a log directory and rolls it over after the record that
// takes it past 1 MiB. Each appender formats and writes a record under its own
// lock, so lines from different threads never interleave; both are used from
// any thread. The message of a record arrives already escaped (logs/log.hpp):
// the appenders write it as it is.
//
// The log directory may be on a shared host (a path under /tmp), so the file
// appender trusts only a directory of its own: one it creates itself (mode
// 0700) or one the daemon's effective user owns. A directory another user
// owns could hold a link planted to redirect our writes into any file this
// user can write, or a named pipe to block us. The directory is opened once
// and every later file operation is relative to that descriptor, so renaming
// or replacing the directory afterwards does not move the log. Log files are
// regular files of mode 0600, never opened through a symbolic link.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logs/log.hpp"
#include "util/error.hpp"

namespace mox::logs {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Level::Off).
std::string_view level_name(Level level);

// The date part of a line. Fits any four-digit year with nine fraction digits
// and an offset: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+HH:MM" is 35 characters.
struct Timestamp {
  char data[48];
  std::size_t size = 0;
  std::string_view view() const { return {data, size}; }
};

// `local` is a broken-down local time with tm_gmtoff set (as localtime_r
// fills it); `nanos` is the fraction of the second, below 1'000'000'000.
// The fraction has 3, 6 or 9 digits, the fewest that show it exactly, and is
// left out with its dot when it is zero. The offset is +HH:MM or -HH:MM.
Timestamp format_rfc3339(const std::tm& local, std::uint32_t nanos);

// The local time of a CLOCK_REALTIME instant. The broken-down time of the
// last second seen is cached per thread, so most records skip localtime_r.
Timestamp format_timestamp(const struct timespec& when);

// Appends one complete line. `colour` wraps the level name in ANSI colour
// codes (for terminals only).
void append_line(fmt::memory_buffer& out, std::string_view date, Level level, std::string_view target,
                 std::string_view message, bool colour);

// Writes records at or above `threshold` to `out`, flushing after each one.
// Colours the level when `out` is a terminal.
class ConsoleAppender {
 public:
  ConsoleAppender(std::FILE* out, Level threshold);

  void append(Level level, std::string_view date, std::string_view target, std::string_view message);
  void flush();

  Level threshold() const { return threshold_; }
  bool colour() const { return colour_; }

 private:
  std::mutex mu_;
  std::FILE* out_;
  Level threshold_;
  bool colour_;
  fmt::memory_buffer buf_;  // guarded by mu_; reused between records
};

inline constexpr std::uint64_t kRotateSize = 1048576;  // active file larger than this rolls over
inline constexpr int kRotatedFiles = 10;               // moxhaven.0.log .. moxhaven.9.log
inline constexpr const char* kActiveFileName = "moxhaven.log";

// logs_dir/moxhaven.log and logs_dir/moxhaven.{index}.log (as shown in
// messages; the files themselves are reached through the directory's
// descriptor).
std::filesystem::path active_file_path(const std::filesystem::path& logs_dir);
std::filesystem::path rotated_file_path(const std::filesystem::path& logs_dir, int index);

// The rolling log file. Every record is written with one write(2) on a file
// opened in append mode, so nothing is held in a user-space buffer between
// records. After a record is written, if the file is larger than kRotateSize:
// moxhaven.8.log -> 9, ..., 0 -> 1, the active file -> moxhaven.0.log (the old
// 9 is removed first), and a new empty active file is opened. Write and
// rotation errors (a new active file that cannot be opened or is not a
// regular file included) are reported on standard error and the record is
// lost; once no active file is open, later records are dropped.
class FileAppender {
 public:
  // Opens the log directory and the active file in it for appending; the
  // length of existing content counts toward the rotation. A missing
  // directory is created with its missing parents, each with mode 0700. An
  // error value when the directory (or a symbolic link naming it) is owned by
  // another user than the effective one, when the active file is a symbolic
  // link or not a regular file, or when either cannot be opened. An existing
  // active file that group or others may access is made mode 0600.
  static Result<std::unique_ptr<FileAppender>> open(std::filesystem::path logs_dir);

  ~FileAppender();
  FileAppender(const FileAppender&) = delete;
  FileAppender& operator=(const FileAppender&) = delete;

  void append(Level level, std::string_view date, std::string_view target, std::string_view message);

  // Closes the file and the directory; later records are dropped. Used
  // when the logger is replaced while another thread may still hold this
  // appender.
  void close();

 private:
  FileAppender(std::filesystem::path logs_dir, int dir_fd, int fd, std::uint64_t size);

  void write_all(const char* data, std::size_t size);  // requires mu_
  void rotate();                                       // requires mu_

  std::mutex mu_;
  std::filesystem::path dir_;     // for messages only
  std::filesystem::path active_;  // for messages only
  int dir_fd_;                    // guarded by mu_; the log directory, -1 once closed
  int fd_;                        // guarded by mu_; -1 once closed or lost
  std::uint64_t size_;            // guarded by mu_; bytes in the active file
  fmt::memory_buffer buf_;
};

}  // namespace mox::logs
