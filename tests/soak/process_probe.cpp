#include "soak/process_probe.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace mox::soak {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int count_entries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

ProcessSample sample_process(pid_t pid) {
  ProcessSample out;
  const fs::path proc = fmt::format("/proc/{}", pid);
  std::istringstream status(slurp(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  out.descriptors = count_entries(proc / "fd");
  std::error_code ec;
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = slurp(it->path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ++out.thread_names[name];
    ++out.threads;
  }
  return out;
}

std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(it->path(), link_ec);
    out.push_back(it->path().filename().string() + " -> " + (link_ec ? "?" : target.string()));
  }
  return out;
}

std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const std::string stat = slurp(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = '?';
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    ChildProcess child;
    child.pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    child.state = state;
    std::string command = slurp(it->path() / "cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    if (command.empty()) command = stat.substr(stat.find('('), close - stat.find('(') + 1);
    child.command = command;
    out.push_back(std::move(child));
  }
  return out;
}

}  // namespace mox::soak
