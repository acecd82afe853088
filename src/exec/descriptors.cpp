#include "exec/descriptors.hpp"

#include <fcntl.h>

namespace mox::exec_detail {

char* const* CStringList::pointers() {
  pointers_.clear();
  pointers_.reserve(items_.size() + 1);
  for (auto& item : items_) pointers_.push_back(item.data());
  pointers_.push_back(nullptr);
  return pointers_.data();
}

Result<void> move_above_standard(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return Error::last_os();
  fd = std::move(moved);
  return {};
}

Result<asio::posix::stream_descriptor> make_stream(const Executor& executor, UniqueFd fd) {
  asio::posix::stream_descriptor stream(executor);
  error_code ec;
  stream.assign(fd.get(), ec);
  if (ec) return Error::os(ec.value());
  (void)fd.release();
  // Set through the descriptor object, so that its reads and writes know the
  // mode and do not set it again (one system call instead of three).
  stream.non_blocking(true, ec);
  if (ec) return Error::os(ec.value());
  return stream;
}

}  // namespace mox::exec_detail
