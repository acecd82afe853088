#include "exec/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <memory>

#include "rpc/json_write.hpp"
#include "util/fd.hpp"
#include "util/path_util.hpp"

namespace mox {

namespace {

// Indexed by the numeric value of ProcessStatus, so the order must match the enum's declaration:
// Sleep is 2 and finds "Sleep".
constexpr std::array<std::string_view, 11> kStatusNames = {"Idle",    "Run",  "Sleep",    "Stop",   "Zombie", "Unknown",
                                                           "Tracing", "Dead", "Wakekill", "Waking", "Parked"};

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The end check demands that the number fill the whole text, so "self" and "12a" are refused, as
  // are zero, negative and out-of-range values.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The whole contents of a /proc file relative to `dir`; nullopt when it
// cannot be opened (the process is gone, or access is denied).
std::optional<std::string> read_proc_file(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return out;  // what was read; /proc files can fail part way for a dying process
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// "pid (comm) S ppid ...": the name may hold spaces and parentheses, so it
// runs to the last ')'.
bool parse_stat(std::string_view stat, ProcessInfo& info) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  info.name = utf8_lossy(stat.substr(open + 1, close - open - 1));
  std::string_view rest = stat.substr(close + 1);  // " S ppid ..."
  // With " S 1 ..." the letter sits at index 1, and dropping three characters leaves the parent id
  // at the front.
  if (rest.size() < 3 || rest[0] != ' ') return false;
  info.status = process_status_from_letter(rest[1]);
  rest.remove_prefix(3);
  const auto space = rest.find(' ');
  pid_t parent = 0;
  auto digits = rest.substr(0, space);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parent);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // Parent id 0 still counts as a valid line but leaves the field absent.
  if (parent > 0) info.parent = parent;
  return true;
}

// Each argument ends in a NUL byte: "ls\0-l\0" gives two entries, and an empty argument between
// two NULs is kept. A last piece without a NUL is still taken.
std::vector<std::string> split_cmdline(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    out.push_back(utf8_lossy(bytes.substr(0, nul)));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

std::string read_exe(int dir) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, "exe", target.data(), target.size());
    if (n < 0) return {};
    // readlinkat cuts a long target without an error, so a result that fills the buffer may be
    // incomplete: the size doubles, 256 to 512 and so on, and the link is read again.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Calls `visit(proc_fd, pid, name)` for every numeric entry of /proc, until
// `alive` has ended.
template <class Visit>
void for_each_pid(Visit&& visit, const LifetimeRef& alive = {}) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (alive.is_terminated()) return;
    if (auto pid = parse_pid(entry->d_name)) visit(::dirfd(proc.get()), *pid, entry->d_name);
  }
}

}  // namespace

ProcessStatus process_status_from_letter(char letter) {
  switch (letter) {
    case 'D':
      return ProcessStatus::Idle;
    case 'R':
      return ProcessStatus::Run;
    case 'S':
      return ProcessStatus::Sleep;
    case 'T':
      return ProcessStatus::Stop;
    case 'Z':
      return ProcessStatus::Zombie;
    case 't':
      return ProcessStatus::Tracing;
    case 'X':
    case 'x':
      return ProcessStatus::Dead;
    case 'K':
      return ProcessStatus::Wakekill;
    case 'W':
      return ProcessStatus::Waking;
    case 'P':
      return ProcessStatus::Parked;
    default:
      return ProcessStatus::Unknown;
  }
}

std::string_view process_status_name(ProcessStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::vector<pid_t> process_ids() {
  std::vector<pid_t> out;
  for_each_pid([&](int, pid_t pid, const char*) { out.push_back(pid); });
  return out;
}

std::vector<ProcessInfo> process_snapshot(const LifetimeRef& alive) {
  std::vector<ProcessInfo> out;
  for_each_pid(
      [&](int proc, pid_t pid, const char* name) {
        UniqueFd dir(::openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return;  // ended meanwhile
        auto stat = read_proc_file(dir.get(), "stat");
        if (!stat) return;
        ProcessInfo info;
        info.pid = pid;
        if (!parse_stat(*stat, info)) return;
        if (auto cmdline = read_proc_file(dir.get(), "cmdline")) info.cmd = split_cmdline(*cmdline);
        info.exe = read_exe(dir.get());
        out.push_back(std::move(info));
      },
      alive);
  return out;
}

void ProcessInfo::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  writer.key("cmd");
  writer.begin_array();
  for (const auto& argument : cmd) writer.string(argument);
  writer.end_array();
  writer.key("exe");
  writer.string(exe);
  writer.key("name");
  writer.string(name);
  writer.key("parent");
  if (parent)
    writer.number(*parent);
  else
    writer.null();
  writer.key("pid");
  writer.number(pid);
  writer.key("status");
  writer.begin_object();
  writer.key("type");
  writer.string(process_status_name(status));
  writer.end_object();
  writer.end_object();
}

Result<std::vector<ProcessInfo>> process_list(const LifetimeRef& alive) {
  std::vector<ProcessInfo> processes = process_snapshot(alive);
  if (alive.is_terminated()) return stopped_error();
  for (const auto& process : processes) {
    if (!is_valid_utf8(process.exe)) return Error("path contains invalid UTF-8 characters");
  }
  return processes;
}

}  // namespace mox
