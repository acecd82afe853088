/*
 * Splits paths by their text alone, checks and repairs UTF-8, and asks the operating system for a
 * path's real location. file_name judges the last component that split_path leaves, so both treat
 * separators and "." alike. The lossy conversion first tests the whole input with simdjson and
 * goes through it sequence by sequence only when that fails. canonical_path_string uses it just
 * for its error message, never for the path it returns.
 */
#include "util/path_util.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <memory>

#include <simdjson.h>

namespace mox {

PathComponents split_path(std::string_view path) {
  PathComponents out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    // i is 0 only for a name at the very start of the text: "./a/./b/" gives ".", "a", "b", while
    // "/./a" gives just "a".
    std::string_view name = path.substr(i, end - i);
    // "." only survives as the very first component of a relative path.
    if (name != "." || (!out.absolute && i == 0)) out.names.push_back(name);
    i = end;
  }
  return out;
}

std::string_view file_name(std::string_view path) {
  PathComponents parts = split_path(path);
  if (parts.names.empty()) return {};
  std::string_view last = parts.names.back();
  // A trailing "." is already gone here, so "a/b/." yields "b", but "a/.." yields an empty name.
  if (last == "." || last == "..") return {};
  return last;
}

bool is_valid_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed sequence at `p`, or 0 when it is ill-formed;
// in that case `bad` receives the length of the maximal ill-formed prefix
// (at least 1), which becomes one U+FFFD.
std::size_t sequence_length(const unsigned char* p, std::size_t left, std::size_t& bad) {
  const unsigned char lead = p[0];
  // Reads past the end give -1, which fails each range test below, so a truncated sequence counts
  // as ill-formed.
  auto at = [&](std::size_t k) -> int { return k < left ? p[k] : -1; };
  bad = 1;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    int c1 = at(1);
    return c1 >= 0 && is_continuation(static_cast<unsigned char>(c1)) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    int c1 = at(1);
    // The narrower second-byte ranges shut out overlong forms (after E0) and surrogates (after
    // ED).
    int lo = lead == 0xE0 ? 0xA0 : 0x80;
    int hi = lead == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    // Two bytes now form a valid prefix: E2 82 41 returns 0 with bad at 2, so the caller replaces
    // E2 82 once and keeps the 41 as "A".
    bad = 2;
    int c2 = at(2);
    return c2 >= 0 && is_continuation(static_cast<unsigned char>(c2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    int c1 = at(1);
    // Likewise, F0 excludes overlong forms and F4 anything above U+10FFFF.
    int lo = lead == 0xF0 ? 0x90 : 0x80;
    int hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    bad = 2;
    int c2 = at(2);
    if (c2 < 0 || !is_continuation(static_cast<unsigned char>(c2))) return 0;
    bad = 3;
    int c3 = at(3);
    return c3 >= 0 && is_continuation(static_cast<unsigned char>(c3)) ? 4 : 0;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    out += bytes;
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t run = 0;  // start of the pending well-formed run
  std::size_t i = 0;
  while (i < n) {
    std::size_t bad = 0;
    std::size_t len = sequence_length(p + i, n - i, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    // For 61 FF 62 this appends "a", then the replacement; run moves to 2 and the final append
    // adds "b". As bad is at least 1, the loop always advances.
    out.append(bytes.data() + run, i - run);
    out += kReplacement;
    i += bad;
    run = i;
  }
  out.append(bytes.data() + run, n - run);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

Result<std::string> canonical_path_string(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Error::last_os();
  std::string text(resolved.get());
  if (!is_valid_utf8(text)) {
    // Such a path has no text form that names the same file.
    return Error("Canonical path is not valid UTF-8: " + utf8_lossy(text));
  }
  constexpr std::string_view kExtendedLengthPrefix = R"(\\?\)";
  if (text.size() >= kExtendedLengthPrefix.size() && text.starts_with(kExtendedLengthPrefix)) {
    text.erase(0, kExtendedLengthPrefix.size());
  }
  return text;
}

}  // namespace mox
