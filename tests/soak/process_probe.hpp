// What /proc shows of a running process: resident memory, open
// descriptors, threads by name, and the processes whose parent it is.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace mox::soak {

struct ProcessSample {
  long rss_kb = -1;                         // VmRSS of /proc/<pid>/status; -1 when the process is gone
  int descriptors = 0;                      // entries of /proc/<pid>/fd
  int threads = 0;                          // entries of /proc/<pid>/task
  std::map<std::string, int> thread_names;  // comm of each task, counted
};

ProcessSample sample_process(pid_t pid);

// "fd -> target" for each open descriptor.
std::vector<std::string> descriptor_targets(pid_t pid);

struct ChildProcess {
  pid_t pid = 0;
  char state = '?';     // Z for a child nobody has collected
  std::string command;  // its command line, or (comm) when it has none
};

// Every process whose parent is `parent`.
std::vector<ChildProcess> children_of(pid_t parent);

}  // namespace mox::soak
