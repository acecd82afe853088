// Path helpers shared by the file-system and watch services: splitting a
// local path into its components, the canonical text of a path, and turning
// the bytes of local names into UTF-8 text. Pure functions except
// canonical_path_string, which asks the file system; all are safe on any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace mox {

// The components of a path: repeated separators count as one, a trailing
// separator is ignored, "." is dropped (except as the first component of a
// relative path, where it is kept), ".." is kept. `names` view the text that
// was split.
struct PathComponents {
  bool absolute = false;  // the path begins with "/"
  std::vector<std::string_view> names;
};

PathComponents split_path(std::string_view path);

// The last name of a path: its final component when that is a name (not the
// root, "." or ".."); empty when there is none.
std::string_view file_name(std::string_view path);

// True when `bytes` are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends `bytes` as UTF-8 text, each maximal ill-formed subsequence
// replaced by one U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// The canonical form of `path` (absolute, links and "."/".." resolved by the
// operating system) as a string, without a leading extended-length prefix
// `\\?\`. Fails with the operating system's error unchanged, or, for a
// canonical path that is not valid UTF-8, with an error naming it.
Result<std::string> canonical_path_string(const std::filesystem::path& path);

}  // namespace mox
