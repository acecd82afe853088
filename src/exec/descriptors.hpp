// Descriptor helpers shared by the two spawners: C string lists for argv and
// envp, moving a descriptor above the standard three, and handing a
// descriptor to the reactor as a non-blocking stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace mox::exec_detail {

// Owned strings with a null-terminated array of pointers to them, as execve
// and posix_spawn take them. Filled before any fork; the child only reads it.
class CStringList {
 public:
  void push_back(std::string text) { items_.push_back(std::move(text)); }
  // Valid until the list changes.
  char* const* pointers();

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

inline bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Makes sure `fd` is not one of the standard descriptors 0 to 2 (so that
// placing it there in a child neither clobbers another nor keeps its
// close-on-exec flag): a close-on-exec duplicate at 3 or above replaces it.
Result<void> move_above_standard(UniqueFd& fd);

// Switches `fd` to non-blocking mode and registers it on the reactor of
// `executor`; `fd` is taken in every case: owned by the stream, or closed
// on failure.
Result<asio::posix::stream_descriptor> make_stream(const Executor& executor, UniqueFd fd);

}  // namespace mox::exec_detail
