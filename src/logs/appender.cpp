#include "logs/appender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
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
    case Level::Error:
      return "\x1b[1;31m";  // bold red
    case Level::Warn:
      return "\x1b[33m";  // yellow
    case Level::Info:
      return "\x1b[32m";  // green
    case Level::Debug:
      return "\x1b[34m";  // blue
    case Level::Trace:
      return "\x1b[36m";  // cyan
    case Level::Off:
      break;
  }
  return {};
}

constexpr std::string_view kColourReset = "\x1b[0m";

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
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

void append_line(fmt::memory_buffer& out, std::string_view date, Level level, std::string_view target,
                 std::string_view message, bool colour) {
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

void ConsoleAppender::append(Level level, std::string_view date, std::string_view target, std::string_view message) {
  if (level == Level::Off || level > threshold_) return;
  std::lock_guard lock(mu_);
  buf_.clear();
  append_line(buf_, date, level, target, message, colour_);
  // A console that cannot be written (a closed pipe) has no one to tell.
  if (std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size() || std::fflush(out_) != 0) {
    std::clearerr(out_);
  }
}

void ConsoleAppender::flush() {
  std::lock_guard lock(mu_);
  std::fflush(out_);
}

// ---------------------------------------------------------------------------
// FileAppender

namespace {

std::string rotated_file_name(int index) { return fmt::format("moxhaven.{}.log", index); }

// The flags every log file is opened with. O_NOFOLLOW: a symbolic link in
// the log directory is never followed, so a link planted as moxhaven.log
// cannot redirect the log into another file. O_NONBLOCK: a named pipe
// planted there makes the open fail at once (no reader) instead of blocking
// the daemon; the flag stays set, since on a regular file it changes nothing.
constexpr int kLogFileFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string not_regular_text(mode_t mode) { return fmt::format("it is {}, not a regular file", file_kind(mode)); }

struct OpenedFile {
  int fd;
  std::uint64_t size;  // bytes already in the file
};

// Opens (or creates, mode 0600) the log file `name` in the directory
// `dir_fd`. Refuses a symbolic link and anything but a regular file, and
// takes group and other permissions away from an existing file: the log
// carries paths and client requests. The error's message is the reason only.
Result<OpenedFile> open_log_file(int dir_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, kLogFileFlags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    // `name` has no slash, so with O_NOFOLLOW ELOOP means the file itself
    // is a symbolic link.
    if (code == ELOOP) return Error("it is a symbolic link, and log files are never opened through one");
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return Error(not_regular_text(st.st_mode));
    }
    return Error(os_error_text(code));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return Error(fmt::format("cannot read its status: {}", os_error_text(code)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(not_regular_text(st.st_mode));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, 0600) != 0) {
    const int code = errno;
    ::close(fd);
    return Error(fmt::format("cannot take away its group and other permissions: {}", os_error_text(code)));
  }
  return OpenedFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

// Creates every missing component of `dir`, from the root down, with mode
// 0700; a component that exists is left as it is.
Result<void> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : dir) {
    prefix /= part;
    if (part.empty()) continue;  // after a trailing slash
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      const int code = errno;
      if (prefix == dir) {
        return Error(fmt::format("cannot create log directory {}: {}", dir.native(), os_error_text(code)));
      }
      return Error(fmt::format("cannot create log directory {}: cannot create {}: {}", dir.native(), prefix.native(),
                               os_error_text(code)));
    }
  }
  return {};
}

std::string foreign_owner_text(const std::filesystem::path& dir, std::string_view what, uid_t owner) {
  return fmt::format("log directory {} is {}owned by uid {}, not by this user (uid {})", dir.native(), what, owner,
                     ::geteuid());
}

// Opens the log directory, creating it when it is missing. Refuses a
// directory (or a symbolic link naming one) that another user owns: that
// user could plant links or pipes in it, or swap the files under us.
Result<int> open_log_directory(const std::filesystem::path& dir) {
  struct stat entry {};
  if (::lstat(dir.c_str(), &entry) != 0) {
    const int code = errno;
    if (code != ENOENT) {
      return Error(fmt::format("cannot read log directory {}: {}", dir.native(), os_error_text(code)));
    }
    if (Result<void> created = create_private_directories(dir); !created) return std::move(created).error();
    if (::lstat(dir.c_str(), &entry) != 0) {
      return Error(fmt::format("cannot read log directory {}: {}", dir.native(), os_error_text(errno)));
    }
  }
  const uid_t me = ::geteuid();
  if (entry.st_uid != me) {
    return Error(foreign_owner_text(dir, S_ISLNK(entry.st_mode) ? "a symbolic link " : "", entry.st_uid));
  }

  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Error(fmt::format("cannot open log directory {}: {}", dir.native(), os_error_text(errno)));
  }
  // The entry checked above may have been swapped before the open: what
  // counts is the directory actually opened.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int code = errno;
    ::close(fd);
    return Error(fmt::format("cannot read log directory {}: {}", dir.native(), os_error_text(code)));
  }
  if (opened.st_uid != me) {
    ::close(fd);
    return Error(foreign_owner_text(dir, "", opened.st_uid));
  }
  return fd;
}

}  // namespace

std::filesystem::path active_file_path(const std::filesystem::path& logs_dir) { return logs_dir / kActiveFileName; }

std::filesystem::path rotated_file_path(const std::filesystem::path& logs_dir, int index) {
  return logs_dir / rotated_file_name(index);
}

Result<std::unique_ptr<FileAppender>> FileAppender::open(std::filesystem::path logs_dir) {
  if (logs_dir.empty()) logs_dir = ".";
  Result<int> dir_fd = open_log_directory(logs_dir);
  if (!dir_fd) return std::move(dir_fd).error();
  Result<OpenedFile> file = open_log_file(*dir_fd, kActiveFileName);
  if (!file) {
    ::close(*dir_fd);
    return Error(fmt::format("cannot open {}: {}", active_file_path(logs_dir).native(), file.error().message()));
  }
  return std::unique_ptr<FileAppender>(new FileAppender(std::move(logs_dir), *dir_fd, file->fd, file->size));
}

FileAppender::FileAppender(std::filesystem::path logs_dir, int dir_fd, int fd, std::uint64_t size)
    : dir_(std::move(logs_dir)), active_(active_file_path(dir_)), dir_fd_(dir_fd), fd_(fd), size_(size) {}

FileAppender::~FileAppender() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void FileAppender::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = -1;
  dir_fd_ = -1;
}

void FileAppender::append(Level level, std::string_view date, std::string_view target, std::string_view message) {
  if (level == Level::Off) return;
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  buf_.clear();
  append_line(buf_, date, level, target, message, false);
  write_all(buf_.data(), buf_.size());
  // Do not keep a large record's buffer for the daemon's whole life.
  if (buf_.capacity() > 64 * 1024) buf_ = fmt::memory_buffer();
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
  auto report = [this](std::string_view what, std::string_view why) {
    fmt::print(stderr, "Failed to roll over log file {}: {}: {}\n", active_.native(), what, why);
  };

  // Shift the window from the oldest end so that no rename overwrites a file
  // that has not moved yet. Every name is taken relative to the directory
  // opened at start-up, and renameat moves a link itself, never its target.
  const std::string oldest = rotated_file_name(kRotatedFiles - 1);
  if (::unlinkat(dir_fd_, oldest.c_str(), 0) != 0 && errno != ENOENT) {
    report("cannot remove " + (dir_ / oldest).native(), os_error_text(errno));
  }
  for (int i = kRotatedFiles - 2; i >= 0; --i) {
    const std::string from = rotated_file_name(i);
    const std::string to = rotated_file_name(i + 1);
    if (::renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) != 0 && errno != ENOENT) {
      report("cannot rename " + (dir_ / from).native(), os_error_text(errno));
    }
  }
  const std::string newest = rotated_file_name(0);
  if (::renameat(dir_fd_, kActiveFileName, dir_fd_, newest.c_str()) != 0) {
    // When the active file is gone (removed from outside), reopening below
    // starts a new one; otherwise the next record tries again.
    report("cannot rename " + active_.native(), os_error_text(errno));
  }

  Result<OpenedFile> fresh = open_log_file(dir_fd_, kActiveFileName);
  ::close(fd_);
  if (!fresh) {
    report("cannot open a new " + active_.native(), fresh.error().message());
    fd_ = -1;
    return;
  }
  fd_ = fresh->fd;
  size_ = fresh->size;
}

}  // namespace mox::logs
