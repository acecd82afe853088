/*
 * Turns log records into text lines and delivers them to a stdio stream or to a size-limited set
 * of files. A time is formatted apart from the record and reaches an appender as ready text, so
 * the appenders never read a clock. Both appenders build the line with the same function in a
 * buffer reused under their mutex, then write it out before releasing the lock. The file side also
 * tracks the active file's length, which decides after each record whether the files are shifted.
 * Its descriptor doubles as state: a negative value means that records are dropped.
 */
#include "logs/appender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

namespace mox::logs {

namespace {

// Writes `value` as exactly `width` decimal digits (value must fit).
char* put_digits(char* p, unsigned value, int width) {
  // Filling from the right gives leading zeros without a separate padding step: 7 with width 2
  // becomes "07". Digits beyond the width would be lost.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[1;31m";  // bold red
    case Level::Warn: return "\x1b[33m";     // yellow
    case Level::Info: return "\x1b[32m";     // green
    case Level::Debug: return "\x1b[34m";    // blue
    case Level::Trace: return "\x1b[36m";    // cyan
    case Level::Off: break;
  }
  return {};
}

constexpr std::string_view kColourReset = "\x1b[0m";

// Codes from the system and generic categories are errno values, so they get the same wording as
// the other OS errors reported here; other categories supply their own text.
std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

Timestamp format_rfc3339(const std::tm& local, std::uint32_t nanos) {
  Timestamp ts;
  const long long year = 1900LL + local.tm_year;
  char* p = ts.data;
  // The signed form takes at most 12 characters and the rest of the longest date 31, so 43 of the
  // 48 bytes in Timestamp are the most used.
  if (year >= 0 && year <= 9999) {
    p = put_digits(p, static_cast<unsigned>(year), 4);
  } else {
    // Outside what four digits hold; still readable, if not strict RFC 3339.
    p = fmt::format_to_n(p, 12, "{:+}", year).out;
  }
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(local.tm_mon + 1), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(local.tm_mday), 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<unsigned>(local.tm_hour), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(local.tm_min), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(local.tm_sec), 2);

  if (nanos != 0) {
    *p++ = '.';
    // Trailing zeros choose the width: 120000000 prints as .120, 120500000 as .120500, and 1 as
    // .000000001.
    if (nanos % 1000000 == 0) {
      p = put_digits(p, nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      p = put_digits(p, nanos / 1000, 6);
    } else {
      p = put_digits(p, nanos, 9);
    }
  }

  const long offset = local.tm_gmtoff;
  // The sign is split off first so that the divisions work on a positive number: -12600 seconds
  // gives 12600, then 3 hours and 1800 / 60 = 30 minutes, printed as -03:30.
  const unsigned long magnitude = static_cast<unsigned long>(offset < 0 ? -offset : offset);
  *p++ = offset < 0 ? '-' : '+';
  p = put_digits(p, static_cast<unsigned>(magnitude / 3600 % 100), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(magnitude % 3600 / 60), 2);

  ts.size = static_cast<std::size_t>(p - ts.data);
  return ts;
}

Timestamp format_timestamp(const struct timespec& when) {
  thread_local std::time_t cached_second = std::numeric_limits<std::time_t>::min();
  thread_local std::tm cached_local{};
  // Only the whole second is compared, since the fraction is taken fresh from the argument on each
  // call. The cache is thread_local and so needs no lock.
  if (when.tv_sec != cached_second) {
    // A failed conversion falls back to a zeroed tm, which prints as 1900-01-00T00:00:00 with
    // offset +00:00, rather than leaving the previous second's fields in place.
    if (::localtime_r(&when.tv_sec, &cached_local) == nullptr) cached_local = std::tm{};
    cached_second = when.tv_sec;
  }
  return format_rfc3339(cached_local, static_cast<std::uint32_t>(when.tv_nsec));
}

// Adds to whatever the buffer already holds, so callers clear it first. The colour codes enclose
// the level name alone, and the reset keeps the colour from running into the target and message.
void append_line(fmt::memory_buffer& out, std::string_view date, Level level,
                 std::string_view target, std::string_view message, bool colour) {
  auto put = [&out](std::string_view text) { out.append(text.data(), text.data() + text.size()); };
  out.push_back('[');
  put(date);
  out.push_back(' ');
  if (colour) {
    put(level_colour(level));
    put(level_name(level));
    put(kColourReset);
  } else {
    put(level_name(level));
  }
  out.push_back(' ');
  put(target);
  put("] ");
  put(message);
  out.push_back('\n');
}

// ---------------------------------------------------------------------------
// ConsoleAppender

ConsoleAppender::ConsoleAppender(std::FILE* out, Level threshold)
    : out_(out), threshold_(threshold), colour_(::isatty(::fileno(out)) == 1) {}

void ConsoleAppender::append(Level level, std::string_view date, std::string_view target,
                             std::string_view message) {
  // Less severe levels compare greater: a threshold of Error drops Warn and keeps Error.
  if (level == Level::Off || level > threshold_) return;
  std::lock_guard lock(mu_);
  buf_.clear();
  append_line(buf_, date, level, target, message, colour_);
  // A console that cannot be written (a closed pipe) has no one to tell.
  if (std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size() || std::fflush(out_) != 0) {
    // The stream's error flag stays set until cleared, so it is reset here and the next record
    // starts afresh.
    std::clearerr(out_);
  }
}

void ConsoleAppender::flush() {
  std::lock_guard lock(mu_);
  std::fflush(out_);
}

// ---------------------------------------------------------------------------
// FileAppender

std::filesystem::path active_file_path(const std::filesystem::path& logs_dir) {
  return logs_dir / kActiveFileName;
}

std::filesystem::path rotated_file_path(const std::filesystem::path& logs_dir, int index) {
  return logs_dir / fmt::format("moxhaven.{}.log", index);
}

namespace {

int open_active(const std::filesystem::path& path) {
  int fd;
  do {
    // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
    // out of programs the daemon executes. An open interrupted by a signal is retried.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::unique_ptr<FileAppender>> FileAppender::open(std::filesystem::path logs_dir) {
  // An empty directory needs no creation; the active path is then the bare file name, relative to
  // the current directory.
  if (!logs_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(logs_dir, ec);
    if (ec) {
      return Error(fmt::format("cannot create log directory {}: {}", logs_dir.native(),
                               error_code_text(ec)));
    }
  }
  const std::filesystem::path active = active_file_path(logs_dir);
  const int fd = open_active(active);
  if (fd < 0) {
    return Error(fmt::format("cannot open {}: {}", active.native(), os_error_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may change errno.
    const int code = errno;
    ::close(fd);
    return Error(fmt::format("cannot read the size of {}: {}", active.native(), os_error_text(code)));
  }
  // The constructor is private, so std::make_unique cannot be used. From here the appender owns
  // the descriptor.
  return std::unique_ptr<FileAppender>(
      new FileAppender(std::move(logs_dir), fd, static_cast<std::uint64_t>(st.st_size)));
}

FileAppender::FileAppender(std::filesystem::path logs_dir, int fd, std::uint64_t size)
    : dir_(std::move(logs_dir)), active_(active_file_path(dir_)), fd_(fd), size_(size) {}

FileAppender::~FileAppender() {
  if (fd_ >= 0) ::close(fd_);
}

void FileAppender::close() {
  // Waits for a record being written to finish. The -1 set below stops later appends and keeps the
  // destructor from closing the descriptor twice.
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileAppender::append(Level level, std::string_view date, std::string_view target,
                          std::string_view message) {
  if (level == Level::Off) return;
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  buf_.clear();
  append_line(buf_, date, level, target, message, false);
  write_all(buf_.data(), buf_.size());
  // Do not keep a large record's buffer for the daemon's whole life.
  if (buf_.capacity() > 64 * 1024) buf_ = fmt::memory_buffer();
  // Checked after the write, so a record is not split between files. A file of exactly 1048576
  // bytes stays, and the next record takes it over the limit.
  if (size_ > kRotateSize) rotate();
}

void FileAppender::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    // A write may accept only part of the data, so the loop continues with the remainder, and
    // size_ counts just the bytes that were accepted.
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fmt::print(stderr, "Failed to write log file {}: {}\n", active_.native(), os_error_text(errno));
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void FileAppender::rotate() {
  auto report = [this](std::string_view what, int code) {
    fmt::print(stderr, "Failed to roll over log file {}: {}: {}\n", active_.native(), what,
               os_error_text(code));
  };

  // Shift the window from the oldest end so that no rename overwrites a file
  // that has not moved yet.
  const std::filesystem::path oldest = rotated_file_path(dir_, kRotatedFiles - 1);
  // ENOENT is normal here and in the renames below until enough rotations have filled every index.
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) report("cannot remove " + oldest.native(), errno);
  // Runs from 8 -> 9 down to 0 -> 1, which frees index 0 for the active file.
  for (int i = kRotatedFiles - 2; i >= 0; --i) {
    const std::filesystem::path from = rotated_file_path(dir_, i);
    const std::filesystem::path to = rotated_file_path(dir_, i + 1);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      report("cannot rename " + from.native(), errno);
    }
  }
  const std::filesystem::path newest = rotated_file_path(dir_, 0);
  if (::rename(active_.c_str(), newest.c_str()) != 0) {
    // When the active file is gone (removed from outside), reopening below
    // starts a new one; otherwise the next record tries again.
    report("cannot rename " + active_.native(), errno);
  }

  const int fd = open_active(active_);
  if (fd < 0) {
    // Without a new file the old descriptor is given up too, and append drops every later record.
    report("cannot open a new " + active_.native(), errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ::close(fd_);
  fd_ = fd;
  struct stat st {};
  // The length is read back rather than assumed to be zero, because after a failed rename the
  // reopened file can still hold its old content.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace mox::logs
