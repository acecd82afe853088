#include "watch/ignored_names.hpp"

#include <cstddef>

namespace mox {

namespace {

// The length of the character at `at` when the pattern's "." may take it:
// a whole UTF-8 sequence (a stray byte counts alone), never a line feed.
// 0 when there is none.
std::size_t any_char(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] == '\n') return 0;
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size() || (static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

bool literal(std::string_view text, std::size_t& at, std::string_view word) {
  if (text.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

bool any(std::string_view text, std::size_t& at) {
  const std::size_t length = any_char(text, at);
  at += length;
  return length != 0;
}

// The part of the pattern after the digits: .json.log.gz
bool tail_matches(std::string_view text, std::size_t at) {
  return any(text, at) && literal(text, at, "json") && any(text, at) && literal(text, at, "log") && any(text, at) &&
         literal(text, at, "gz");
}

}  // namespace

bool contains_rotated_log_name(std::string_view text) {
  constexpr std::string_view kHead = "tolva";
  for (std::size_t start = text.find(kHead); start != std::string_view::npos; start = text.find(kHead, start + 1)) {
    const std::size_t digits_at = start + kHead.size();
    std::size_t digits = 0;
    while (digits_at + digits < text.size() && text[digits_at + digits] >= '0' && text[digits_at + digits] <= '9')
      ++digits;
    // \d+ followed by "." backtracks: the character after the first k
    // digits may itself be a digit.
    for (std::size_t k = 1; k <= digits; ++k) {
      if (tail_matches(text, digits_at + k)) return true;
    }
  }
  return false;
}

bool is_ignored_name(std::string_view name) { return name == "tolva.json.log" || contains_rotated_log_name(name); }

}  // namespace mox
