// The installed logger configuration: root level, module levels and the
// appenders. Built by configure() (logs/config.cpp), read by the LOG_* path
// (logs/log.cpp) from any thread. An installed state is immutable apart from
// its appenders' own locked state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logs/appender.hpp"
#include "logs/log.hpp"

namespace mox::logs {

struct ModuleLevel {
  std::string path;
  Level level;
};

struct LoggerState {
  Level root_level = Level::Off;
  std::vector<ModuleLevel> modules;  // longest path first: the first match is the most specific
  std::unique_ptr<ConsoleAppender> console;
  std::unique_ptr<FileAppender> file;  // null without a log directory

  // The level of the most specific logger covering `target`.
  Level level_for(std::string_view target) const;
  // The most verbose level any logger accepts.
  Level max_level() const;
};

// Makes `state` the process-wide logger (null: drop every record). A replaced
// state's file is closed, but the state itself is kept until exit, because
// another thread may still be writing through it.
void install_state(std::unique_ptr<LoggerState> state);

}  // namespace mox::logs
