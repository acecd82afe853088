// The process table as "getProcessList" and "kill" see it: a fresh snapshot
// of the processes under /proc (threads are not listed separately) with each
// one's name, command line, executable, parent and state. Nothing is cached
// between snapshots.
#pragma once

#include "util/lifetime.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/json_write.hpp"
#include "util/error.hpp"

namespace mox {

// Process states by their Linux state letter; Unknown for any other letter.
enum class ProcessStatus { Idle, Run, Sleep, Stop, Zombie, Unknown, Tracing, Dead, Wakekill, Waking, Parked };

ProcessStatus process_status_from_letter(char letter);
std::string_view process_status_name(ProcessStatus status);

struct ProcessInfo {
  std::int32_t pid = 0;
  std::optional<std::int32_t> parent;  // absent when the system reports none (parent id 0)
  std::string name;                    // the kernel's short command name
  std::vector<std::string> cmd;        // empty for kernel threads or when unreadable
  std::string exe;                     // raw bytes; empty when unreadable
  ProcessStatus status = ProcessStatus::Unknown;

  // An object with the keys cmd, exe, name, parent, pid and status
  // ({"type":"Sleep"}); names and command lines that are not UTF-8 are
  // written with U+FFFD replacements.
  void write_json(json::JsonWriter& writer) const;
};

// Every process of the machine that /proc shows, in directory order. A
// process that ends while it is read is left out.
// Stops early (with what it has read so far) once `alive` has ended.
std::vector<ProcessInfo> process_snapshot(const LifetimeRef& alive = {});

// The ids of the processes /proc shows (not their threads).
std::vector<pid_t> process_ids();

// The list of "getProcessList": the snapshot, which fails with "path
// contains invalid UTF-8 characters" when an executable path is not UTF-8,
// and with stopped_error() once `alive` has ended.
Result<std::vector<ProcessInfo>> process_list(const LifetimeRef& alive = {});

}  // namespace mox
