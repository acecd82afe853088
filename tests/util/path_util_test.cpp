#include "util/path_util.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;

// The brackets make the borders between names visible, so a wrongly split or empty name cannot
// hide: "/a/../b" becomes "abs:[a][..][b]".
std::string joined(const PathComponents& parts) {
  std::string out = parts.absolute ? "abs:" : "rel:";
  for (std::string_view name : parts.names) {
    out += '[';
    out += name;
    out += ']';
  }
  return out;
}

TEST(SplitPath, CollapsesSeparatorsDropsDotsButALeadingOneAndKeepsDotDot) {
  struct Case {
    std::string path;
    std::string components;
    std::string file_name;
  };
  const std::vector<Case> cases = {
      {"/", "abs:", ""},
      {"", "rel:", ""},
      {"/a//b/./c/", "abs:[a][b][c]", "c"},
      {"/a/../b", "abs:[a][..][b]", "b"},
      {"/a/..", "abs:[a][..]", ""},
      {"/a/.", "abs:[a]", "a"},
      {"./a/./b", "rel:[.][a][b]", "b"},
      {".", "rel:[.]", ""},
      {"a/.hidden/", "rel:[a][.hidden]", ".hidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joined(split_path(c.path)), c.components) << c.path;
    EXPECT_EQ(file_name(c.path), c.file_name) << c.path;
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated at the end
      {"\xE2\x82"
       "x",
       r + "x"},                            // truncated before another character
      {"\xF0\x90\x80", r},                  // three of four bytes
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                  // stray continuation bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << ::testing::PrintToString(c.bytes);
  }
}

TEST(CanonicalPathString, ResolvesLinksAndDots) {
  testing::TempDir temp;
  // The temporary directory may itself lie behind a link, so expected paths are built from its
  // resolved form. The third case starts from the unresolved form.
  const fs::path real = fs::canonical(temp.path());
  fs::create_directories(real / "target" / "inner");
  fs::create_directory_symlink(real / "target", real / "link");

  struct Case {
    fs::path input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {real / "link", (real / "target").native()},
      {real / "link" / "inner" / ".." / ".", (real / "target").native()},
      {temp.path() / "target" / "inner" / "", (real / "target" / "inner").native()},
  };
  for (const Case& c : cases) {
    Result<std::string> result = canonical_path_string(c.input);
    ASSERT_TRUE(result) << c.input << ": " << result.error().text();
    EXPECT_EQ(*result, c.expected) << c.input;
  }
}

// Two components are missing, so resolving must fail and not return the part that exists.
TEST(CanonicalPathString, MissingPathGivesTheOsError) {
  testing::TempDir temp;
  Result<std::string> result = canonical_path_string(temp.path() / "missing" / "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code(), ENOENT);
  EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mox
