#include "rpc/uid.hpp"

#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mox {
namespace {

// Covers both ends of the accepted range: the empty string is a valid UID, and so are 36 bytes of
// 0x7f, the highest ASCII value. Spaces, quotes and tabs must survive without trimming or
// escaping.
TEST(UidParse, AcceptsAsciiUpToTheLimitUnchanged) {
  for (std::string text : {
           std::string(),
           std::string("a"),
           std::string("  Mixed Case, spaces & \"quotes\"\t"),
           std::string("123e4567-e89b-12d3-a456-426614174000"),  // 36 characters
           std::string(36, '\x7f'),
       }) {
    UidParseResult uid = UID::parse(text);
    ASSERT_TRUE(uid) << text << ": " << uid.error().text();
    EXPECT_EQ(uid->as_text(), text);
    EXPECT_EQ(uid->size(), text.size());
    EXPECT_EQ(fmt::format("{}", *uid), text);
    // The width must apply to a UID as it does to a string: "a" gives "[  a]" and the empty UID
    // gives "[   ]".
    EXPECT_EQ(fmt::format("[{:>3}]", *uid), fmt::format("[{:>3}]", text));
  }
}

TEST(UidParse, RejectsWithMessageAndInput) {
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  struct Case {
    std::string input;
    std::string message;
  };
  for (const Case& c : {
           Case{uuid + "0", "UID should be at most 36 characters long"},
           Case{std::string(100, 'x'), "UID should be at most 36 characters long"},
           Case{"caf\xc3\xa9", "UID should be ASCII string"},
           Case{"\x80", "UID should be ASCII string"},
           // Non-ASCII is reported first, whatever the length.
           Case{uuid + "\xc3\xa9", "UID should be ASCII string"},
       }) {
    UidParseResult uid = UID::parse(c.input);
    ASSERT_FALSE(uid) << c.input;
    EXPECT_EQ(uid.error().message(), c.message);
    EXPECT_EQ(uid.error().input(), c.input);
    // The full text quotes the input byte for byte, even when it is not ASCII.
    EXPECT_EQ(uid.error().text(), "Invalid UID format \"" + c.input + "\": " + c.message);
  }
}

TEST(UidParse, LengthMessageFollowsTheLimit) {
  UidParseResult uid = UID::parse(std::string(UID::kMaxLength + 1, 'a'));
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().message(), fmt::format("UID should be at most {} characters long", UID::kMaxLength));
}

TEST(Uid, EqualityAndHashFollowTheText) {
  UID a = *UID::parse("a");
  UID upper_a = *UID::parse("A");
  UID a_again = *UID::parse("a");
  UID ab = *UID::parse("ab");
  UID empty = *UID::parse("");

  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, upper_a);  // no case folding
  EXPECT_NE(a, ab);
  EXPECT_EQ(empty, UID());
  EXPECT_EQ(std::hash<UID>{}(a), std::hash<UID>{}(a_again));

  // Six insertions leave four entries, "a", "A", "ab" and the empty UID, because a_again and the
  // default UID are duplicates.
  std::unordered_set<UID> set{a, upper_a, a_again, ab, empty, UID()};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(*UID::parse("ab")));
}

TEST(UidRandom, TwentyCharactersFromTheBase32Alphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::set<char> seen_chars;
  std::unordered_set<UID> seen_uids;
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    UID uid = UID::random();
    ASSERT_EQ(uid.size(), 20u);
    for (char c : uid.as_text()) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << uid;
      seen_chars.insert(c);
    }
    // A random UID is an ordinary one: it parses back to itself.
    EXPECT_EQ(*UID::parse(uid.as_text()), uid);
    seen_uids.insert(uid);
  }
  // 40,000 draws: every character shows up and no identifier repeats unless
  // the generator is broken.
  EXPECT_EQ(seen_chars.size(), alphabet.size());
  // A repeated identifier would collapse in the set and leave fewer than kCount entries.
  EXPECT_EQ(seen_uids.size(), static_cast<std::size_t>(kCount));
  EXPECT_NE(UID::random(), UID::random());
}

}  // namespace
}  // namespace mox
