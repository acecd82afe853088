#include "watch/coverage.hpp"

#include <cstddef>

namespace mox {

namespace {

// Walks the names of a path without allocating: repeated separators count
// as one and every "." name is skipped (split_path, unlike this, keeps the
// leading "." of a relative path).
class Names {
 public:
  explicit Names(std::string_view path) : path_(path) {}

  bool absolute() const { return !path_.empty() && path_.front() == '/'; }

  // The next name, or false at the end.
  bool next(std::string_view& name) {
    for (;;) {
      while (at_ < path_.size() && path_[at_] == '/') ++at_;
      if (at_ >= path_.size()) return false;
      std::size_t end = path_.find('/', at_);
      if (end == std::string_view::npos) end = path_.size();
      name = path_.substr(at_, end - at_);
      at_ = end;
      if (name != ".") return true;
    }
  }

 private:
  std::string_view path_;
  std::size_t at_ = 0;
};

}  // namespace

std::string_view mode_name(WatchMode mode) {
  switch (mode) {
    case WatchMode::One:
      return "One";
    case WatchMode::Flat:
      return "Flat";
    case WatchMode::Recursive:
      return "Recursive";
  }
  return "One";
}

bool covers(WatchMode mode, std::string_view subscribed, std::string_view path) {
  Names base(subscribed);
  Names candidate(path);
  if (base.absolute() != candidate.absolute()) return false;
  std::string_view want;
  std::string_view have;
  while (base.next(want)) {
    if (!candidate.next(have) || have != want) return false;
  }
  // `path` is the subscribed path followed by `extra` more names.
  std::size_t extra = 0;
  while (candidate.next(have)) {
    ++extra;
    if (mode != WatchMode::Recursive && extra > 1) return false;
  }
  switch (mode) {
    case WatchMode::One:
      return extra == 0;
    case WatchMode::Flat:
      return extra <= 1;
    case WatchMode::Recursive:
      return true;
  }
  return false;
}

}  // namespace mox
