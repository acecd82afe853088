/*
 * Runs the fs_api functions against real temporary directories and compares the JSON they produce,
 * mostly as exact text. Small helpers build fixture files with fixed modification times, and
 * others build the expected JSON, so a test states only the flags, sizes and messages that differ.
 * Listings go through a parser into a map by name, because the order in which a directory is read
 * is not fixed. Other tests drive the single-entry step by hand, write the result types straight
 * to a JSON writer, or change HOME for the length of one case.
 */
#include "api/fs_methods.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "api/file_chunk.hpp"
#include "api/fs_types.hpp"
#include "rpc/base64.hpp"
#include "support/daemon.hpp"
#include "support/json_text.hpp"
#include "util/fd.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;

// Modification times set on the fixtures: 2023-11-14T22:13:20.123999999Z,
// and one before the epoch.
constexpr timespec kMtime{1'700'000'000, 123'999'999};
// The whole milliseconds of kMtime: 1,700,000,000 s gives 1,700,000,000,000 ms, and 123,999,999 ns
// adds 123. Rounding to the nearest would add 124, so the nanoseconds tell the two apart.
constexpr std::uint64_t kMtimeMs = 1'700'000'000'123;
// Nanoseconds count forward from the seconds, so this is -5 + 0.5 = -4.5 s.
constexpr timespec kBeforeEpoch{-5, 500'000'000};

// EXPECT is used because ASSERT cannot leave a function that returns a value. After a failed
// conversion the root path stands in, so the caller can go on with the test already marked as
// failed.
ProtocolPath protocol_path(const fs::path& local) {
  Result<ProtocolPath> path = ProtocolPath::from_local_path(local);
  EXPECT_TRUE(path) << path.error().text();
  return path ? *path : ProtocolPath{"/", {}};
}

// The stream is a temporary, closed at the end of the statement, so the text is on file before the
// next call looks at its size or sets its time.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW changes the link itself; without
// it, a call for a link would change its target. A failed ASSERT here leaves only this helper, not
// the calling test.
void set_mtime(const fs::path& path, timespec mtime) {
  const timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The size of a directory depends on the file system, so tests read it here instead of writing
// down a number.
std::uint64_t lstat_size(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_size);
}

// The entries of a listing result, by name, each as compact JSON. Fails the
// test when the result is not a success.
std::map<std::string, std::string> entries_by_name(const std::string& result) {
  std::map<std::string, std::string> out;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_EQ(parser.parse(result).get(root), simdjson::SUCCESS) << result;
  std::string_view type;
  EXPECT_EQ(root["type"].get(type), simdjson::SUCCESS) << result;
  EXPECT_EQ(type, "success") << result;
  simdjson::dom::array value;
  // Without an array value the map comes back empty, with the failure already recorded above.
  if (root["value"].get(value) != simdjson::SUCCESS) return out;
  for (simdjson::dom::element entry : value) {
    std::string_view name;
    EXPECT_EQ(entry["name"].get(name), simdjson::SUCCESS);
    // minify keeps the keys in the order they were written, so comparing these strings still
    // checks key order. emplace reports false when a name is already in the map, which catches a
    // duplicate that the map alone would hide.
    EXPECT_TRUE(out.emplace(std::string(name), simdjson::minify(entry)).second) << "listed twice: " << name;
  }
  return out;
}

// Both arguments go in without JSON escaping, so pass only text that needs none.
std::string failure(const std::string& message, const std::string& type) {
  return fmt::format(R"({{"error":{{"message":"{}","type":"{}"}},"type":"failure"}})", message, type);
}

// The flags land between caseSensitivity and lastModified, so each must bring its own leading
// comma, as in `,"isHidden":true`. A flag that is false has no key at all, so an ordinary file
// passes an empty string.
std::string attrs(const std::string& flags, std::uint64_t length, std::uint64_t last_modified = kMtimeMs) {
  return fmt::format(R"({{"caseSensitivity":true{},"lastModified":{},"length":{}}})", flags, last_modified, length);
}

// A directory holding one of each kind of entry, all with the time kMtime:
//   src/ (directory), a.txt ("hello"), link -> src, pipe (fifo),
//   .profile (hidden), ro.txt (mode 0444).
class FsMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir() / "src");
    write_file(dir() / "a.txt", "hello");
    fs::create_directory_symlink(dir() / "src", dir() / "link");
    ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0644), 0);
    write_file(dir() / ".profile", "# sh\n");
    write_file(dir() / "ro.txt", "ro");
    // The mode changes only after the text is written, since an ordinary user could not open a
    // 0444 file for writing.
    fs::permissions(dir() / "ro.txt", fs::perms(0444));
    // Times come last because writing a file or adding to a directory would move them again.
    for (const char* name : {"src", "a.txt", "link", "pipe", ".profile", "ro.txt"}) set_mtime(dir() / name, kMtime);
  }

  const fs::path& dir() const { return temp_.path(); }

  testing::TempDir temp_;
};

TEST_F(FsMethodsTest, ListingWithoutAttributesGivesNamesAndDirectoryFlags) {
  const std::map<std::string, std::string> expected = {
      {"src", R"({"isDirectory":true,"name":"src"})"},
      {"a.txt", R"({"name":"a.txt"})"},
      {"link", R"({"name":"link"})"},  // the link itself is not a directory
      {"pipe", R"({"name":"pipe"})"},
      {".profile", R"({"name":".profile"})"},
      {"ro.txt", R"({"name":"ro.txt"})"},
  };
  // Comparing whole maps also fails on an extra or a missing entry.
  EXPECT_EQ(entries_by_name(fs_api::list_directory(protocol_path(dir()), false)), expected);
}

TEST_F(FsMethodsTest, ListingWithAttributesDescribesEachKindOfEntry) {
  const std::uint64_t dir_size = lstat_size(dir() / "src");
  // The length of a symbolic link is the number of bytes in its target path, here the absolute
  // path of src.
  const std::uint64_t link_size = (dir() / "src").native().size();
  // A directory carries isDirectory twice, once inside its attributes and once on the entry.
  const std::map<std::string, std::string> expected = {
      {"src", R"({"attributes":)" + attrs(R"(,"isDirectory":true)", dir_size) + R"(,"isDirectory":true,"name":"src"})"},
      {"a.txt", R"({"attributes":)" + attrs("", 5) + R"(,"name":"a.txt"})"},
      {"link", R"({"attributes":)" + attrs(R"(,"isSymlink":true)", link_size) + R"(,"name":"link"})"},
      {"pipe", R"({"attributes":)" + attrs(R"(,"isSpecial":true)", 0) + R"(,"name":"pipe"})"},
      {".profile", R"({"attributes":)" + attrs(R"(,"isHidden":true)", 5) + R"(,"name":".profile"})"},
      {"ro.txt", R"({"attributes":)" + attrs(R"(,"isReadonly":true)", 2) + R"(,"name":"ro.txt"})"},
  };
  EXPECT_EQ(entries_by_name(fs_api::list_directory(protocol_path(dir()), true)), expected);
}

// Checks the complete text, including the outer object and the commas that entries_by_name parses
// away.
TEST(FsMethods, ListingOfTwoEntriesIsExactInEitherOrder) {
  testing::TempDir temp;
  fs::create_directory(temp.path() / "src");
  write_file(temp.path() / "a.txt", "x");
  const std::string result = fs_api::list_directory(protocol_path(temp.path()), false);
  EXPECT_TRUE(result == R"({"type":"success","value":[{"isDirectory":true,"name":"src"},{"name":"a.txt"}]})" ||
              result == R"({"type":"success","value":[{"name":"a.txt"},{"isDirectory":true,"name":"src"}]})")
      << result;

  // A directory without entries still gives a success with an empty array, not a missing value.
  fs::create_directory(temp.path() / "empty");
  EXPECT_EQ(fs_api::list_directory(protocol_path(temp.path() / "empty"), true), R"({"type":"success","value":[]})");
}

TEST(FsMethods, NamesThatAreNotUtf8AreReplacedAndNeverHidden) {
  testing::TempDir temp;
  write_file(temp.path() /
                 "bad\xFF"
                 "name",
             "");
  // The name starts with a dot, yet isHidden must be absent because the rest is not valid UTF-8.
  // Each bad byte is expected as EF BF BD, the UTF-8 form of U+FFFD.
  write_file(temp.path() / ".\xFE", "");
  const auto entries = entries_by_name(fs_api::list_directory(protocol_path(temp.path()), true));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries.contains("bad\xEF\xBF\xBDname"));
  // ASSERT is needed here, since at() below would throw for a missing key.
  ASSERT_TRUE(entries.contains(".\xEF\xBF\xBD"));
  EXPECT_EQ(entries.at(".\xEF\xBF\xBD").find("isHidden"), std::string::npos) << entries.at(".\xEF\xBF\xBD");
}

TEST_F(FsMethodsTest, ListingFailuresCarryKindAndPathContext) {
  const fs::path file = dir() / "a.txt";
  // ENOTDIR has no kind of its own and is reported as Other, while ENOENT below becomes
  // FileNotFound. Both messages end with the local path.
  EXPECT_EQ(fs_api::list_directory(protocol_path(file), false),
            failure("Not a directory (os error 20), path: " + file.native(), "Other"));
  const fs::path missing = dir() / "missing";
  EXPECT_EQ(fs_api::list_directory(protocol_path(missing), true),
            failure("No such file or directory (os error 2), path: " + missing.native(), "FileNotFound"));
}

// The entries of `dir` as reading the directory gives them: name and type.
std::vector<std::pair<std::string, unsigned char>> read_listing(DIR* dir) {
  std::vector<std::pair<std::string, unsigned char>> out;
  while (const dirent* ent = ::readdir(dir)) {
    // The name is copied at once, because the next readdir may overwrite the entry it points into.
    const std::string name = ent->d_name;
    if (name != "." && name != "..") out.emplace_back(name, ent->d_type);
  }
  return out;
}

// Plays the two halves of a listing by hand, reading all names first and then writing them one by
// one, so that a removal can fall exactly between them.
TEST(FsMethods, EntryRemovedBetweenTheListingAndItsStepIsLeftOut) {
  struct Case {
    bool with_attrs;
    bool type_unknown;  // as a file system that does not report types gives it
  };
  // Attributes or an unknown type make the step look at the entry itself. Without attributes and
  // with a known type, the output needs nothing beyond the name and type already read, so that
  // pair is not among the cases.
  for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(fmt::format("with_attrs {} type_unknown {}", c.with_attrs, c.type_unknown));
    testing::TempDir temp;
    for (const char* name : {"a.txt", "gone.txt", "c.txt"}) {
      write_file(temp.path() / name, "12345");
      set_mtime(temp.path() / name, kMtime);
    }
    fs::create_directory(temp.path() / "gone_dir");
    DIR* dir = ::opendir(temp.path().c_str());
    ASSERT_NE(dir, nullptr);
    const auto listing = read_listing(dir);
    ASSERT_EQ(listing.size(), 4u);
    // Removed after the directory was read, before the step for them.
    fs::remove(temp.path() / "gone.txt");
    fs::remove(temp.path() / "gone_dir");

    std::string out;
    json::JsonWriter writer(out);
    std::map<std::string, bool> written;
    // Starts as a success and takes an error only if a step fails, so the check after the loop
    // demands that it still tests true.
    Result<void> failed;
    write_fs_success(writer, [&](json::JsonWriter& w) {
      w.begin_array();
      // One scratch entry serves all steps, so values left over from one name would show up in the
      // JSON of the next.
      DirectoryEntry scratch;
      for (const auto& [name, type] : listing) {
        // Names are resolved against the open directory, which therefore must stay open until the
        // loop is done. The step gives true for an entry written, false for one that is gone, and
        // an error for anything else.
        Result<bool> step = fs_api::write_listed_entry(::dirfd(dir), name.c_str(),
                                                       c.type_unknown ? static_cast<unsigned char>(DT_UNKNOWN) : type,
                                                       c.with_attrs, scratch, w);
        if (!step) {
          failed = step.error();
          continue;
        }
        written[name] = *step;
      }
      w.end_array();
    });
    ::closedir(dir);
    ASSERT_TRUE(failed) << failed.error().text();
    // A vanished file and a vanished directory both count as skipped, not as failures.
    EXPECT_EQ(written, (std::map<std::string, bool>{
                           {"a.txt", true}, {"gone.txt", false}, {"c.txt", true}, {"gone_dir", false}}));
    auto entry = [&](const char* name) {
      if (!c.with_attrs) return fmt::format(R"({{"name":"{}"}})", name);
      return fmt::format(R"({{"attributes":{},"name":"{}"}})", attrs("", 5), name);
    };
    // Parsing the output also shows that a skipped entry leaves no stray comma in the array.
    EXPECT_EQ(entries_by_name(out),
              (std::map<std::string, std::string>{{"a.txt", entry("a.txt")}, {"c.txt", entry("c.txt")}}));
  }
}

TEST(FsMethods, ListedEntryStepFailsOnEveryOtherError) {
  testing::TempDir temp;
  write_file(temp.path() / "a.txt", "x");
  UniqueFd dir_fd(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd);
  struct Case {
    std::string name;
    std::string expected;
  };
  // The first name uses a regular file as a directory and gives ENOTDIR. The second has 300 bytes,
  // above the Linux limit of 255 for one name, and gives ENAMETOOLONG.
  const std::vector<Case> cases = {
      {"a.txt/x", "Not a directory (os error 20)"},
      {std::string(300, 'n'), "File name too long (os error 36)"},
  };
  for (const Case& c : cases) {
    for (const bool with_attrs : {true, false}) {
      std::string out = "before";
      json::JsonWriter writer(out);
      DirectoryEntry scratch;
      // When no attributes are wanted the type is DT_UNKNOWN, so the step still has to look the
      // name up and meets the error.
      Result<bool> step = fs_api::write_listed_entry(dir_fd.get(), c.name.c_str(), with_attrs ? DT_REG : DT_UNKNOWN,
                                                     with_attrs, scratch, writer);
      EXPECT_EQ(step ? std::string("written") : step.error().text(), c.expected) << c.name.size();
      // A failed step must add nothing, or the caller's array would hold half an entry.
      EXPECT_EQ(out, "before");
    }
  }
}

TEST_F(FsMethodsTest, FileAttributesDoNotFollowLinks) {
  // Creating the fixtures changed the directory's own time, so it is set again before its
  // attributes are checked.
  set_mtime(dir(), kMtime);
  struct Case {
    ProtocolPath path;
    std::string expected_value;
  };
  // In the last case the root supplies the leading slash that substr(1) removes: for a directory
  // /tmp/t the single component is "tmp/t/.profile", which names the same file as the separate
  // components do.
  const std::vector<Case> cases = {
      {protocol_path(dir()), attrs(R"(,"isDirectory":true)", lstat_size(dir()))},
      {protocol_path(dir() / "a.txt"), attrs("", 5)},
      {protocol_path(dir() / "link"), attrs(R"(,"isSymlink":true)", (dir() / "src").native().size())},
      {protocol_path(dir() / "pipe"), attrs(R"(,"isSpecial":true)", 0)},
      {protocol_path(dir() / ".profile"), attrs(R"(,"isHidden":true)", 5)},
      {protocol_path(dir() / "ro.txt"), attrs(R"(,"isReadonly":true)", 2)},
      // Hidden is decided by the last name of the local path, also when the
      // last component holds several levels.
      {ProtocolPath{"/", {dir().native().substr(1) + "/.profile"}}, attrs(R"(,"isHidden":true)", 5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(fs_api::file_attributes({c.path})),
              R"({"type":"success","value":)" + c.expected_value + "}")
        << c.path.debug();
  }
}

TEST_F(FsMethodsTest, FileAttributesTimeRoundsDownAndClampsBeforeTheEpoch) {
  const fs::path old = dir() / "old.txt";
  write_file(old, "");
  // The time is 4.5 s before the epoch, and lastModified is unsigned, so 0 is expected in place of
  // a negative count.
  set_mtime(old, kBeforeEpoch);
  EXPECT_EQ(json::to_json(fs_api::file_attributes({protocol_path(old)})),
            R"({"type":"success","value":)" + attrs("", 0, 0) + "}");
}

TEST_F(FsMethodsTest, FileAttributesOfMissingPathIsFileNotFound) {
  const fs::path missing = dir() / "src" / "missing";
  EXPECT_EQ(json::to_json(fs_api::file_attributes({protocol_path(missing)})),
            failure("No such file or directory (os error 2), path: " + missing.native(), "FileNotFound"));
}

TEST(FsTypes, IoErrorsConvertByKindWithOptionalContext) {
  struct Case {
    Error error;
    std::string context;
    std::string expected;
  };
  // The raw strings use the delimiter j because some texts contain a closing parenthesis followed
  // by a quote, which would end a plain raw string early. EACCES and EPERM share one kind, errors
  // without a kind become Other, and an empty context adds no trailing comma.
  const std::vector<Case> cases = {
      {Error::os(ENOENT), "path: /x",
       R"j({"message":"No such file or directory (os error 2), path: /x","type":"FileNotFound"})j"},
      {Error::os(EACCES), "path: /y",
       R"j({"message":"Permission denied (os error 13), path: /y","type":"PermissionDenied"})j"},
      {Error::os(EPERM), "", R"j({"message":"Operation not permitted (os error 1)","type":"PermissionDenied"})j"},
      {Error::os(EEXIST), "", R"j({"message":"File exists (os error 17)","type":"Other"})j"},
      {Error("the source path is not an existing regular file"), "",
       R"j({"message":"the source path is not an existing regular file","type":"Other"})j"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::JsonWriter writer(out);
    FsError::from_io_error(c.error, c.context).write_json(writer);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(FsTypes, ResultsWriteTaggedSortedObjects) {
  auto json_of = [](const auto& value) {
    std::string out;
    json::JsonWriter writer(out);
    value.write_json(writer);
    return out;
  };
  EXPECT_EQ(json_of(FsResult<FsEmpty>(FsEmpty{})), R"({"type":"success","value":{}})");
  EXPECT_EQ(json_of(FsResult<FsEmpty>(FsError{FsErrorKind::PermissionDenied, "no"})),
            R"({"error":{"message":"no","type":"PermissionDenied"},"type":"failure"})");

  FileAttributes all;
  all.is_directory = all.is_special = all.is_symlink = all.is_readonly = all.is_hidden = true;
  // The largest 64-bit unsigned value, 2^64 - 1; passing it through a signed integer or a double
  // would change the digits.
  all.length = 18'446'744'073'709'551'615u;
  all.last_modified = 7;
  // The quote in the name must come out escaped. The entry below shows the opposite case, where a
  // false flag and empty optionals leave no keys.
  DirectoryEntry full{"n\"m", true, all, "AAAA"};
  DirectoryEntry bare{"plain", false, std::nullopt, std::nullopt};
  EXPECT_EQ(json_of(FsResult<std::vector<DirectoryEntry>>(std::vector<DirectoryEntry>{full, bare})),
            R"({"type":"success","value":[{"attributes":{"caseSensitivity":true,"isDirectory":true,)"
            R"("isHidden":true,"isReadonly":true,"isSpecial":true,"isSymlink":true,"lastModified":7,)"
            R"("length":18446744073709551615},"contentSha1":"AAAA","isDirectory":true,"name":"n\"m"},)"
            R"({"name":"plain"}]})");
}

// Both kinds of byte items: a chunk owned whole, and a view of a shared
// read buffer that starts past its beginning.
template <class T>
void expect_escaped_form_of(const FsResult<T>& success, const std::string& name) {
  std::string plain;
  json::JsonWriter writer(plain);
  success.write_json(writer);
  EXPECT_EQ(plain, R"({"type":"success","value":"+/8AQQ=="})") << name;
  // The general escaping of the plain text is the reference that the direct escaped form must
  // match byte for byte.
  std::string expected;
  json::append_escaped(expected, plain);
  // The leading x shows that the call appends to the string and does not replace it; escaped_size
  // counts only the appended part.
  std::string escaped = "x";
  ASSERT_TRUE(success.write_json_escaped(escaped)) << name;
  EXPECT_EQ(escaped, "x" + expected) << name;
  EXPECT_EQ(success.escaped_size(), expected.size()) << name;

  // A failure returns false, leaves the string alone and reports size 0, so a caller can fall back
  // to the plain form.
  const FsResult<T> failed(FsError{FsErrorKind::Other, "no"});
  std::string untouched = "x";
  EXPECT_FALSE(failed.write_json_escaped(untouched)) << name;
  EXPECT_EQ(untouched, "x") << name;
  EXPECT_EQ(failed.escaped_size(), 0u) << name;
}

TEST(FsTypes, ASuccessOfBytesHasAnEscapedFormAndAFailureHasNone) {
  // The 6-bit groups of FB FF 00 are 62, 63, 60 and 0, giving "+/8A", and 41 alone gives "QQ==".
  // The bytes thus cover both special characters and the padding.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x00, 0x41};
  expect_escaped_form_of(FsResult<Base64>(Base64{bytes}), "Base64");
  fs_api::ReadBuffer buffer(16);
  // The view covers bytes 5 to 8 of the buffer, so reading from the start would give a different
  // text.
  std::memcpy(buffer.data() + 5, bytes.data(), bytes.size());
  expect_escaped_form_of(FsResult<fs_api::FileChunk>(fs_api::FileChunk{buffer, 5, 4}), "FileChunk");
}

TEST(FsMethods, GreetingNamesInstanceHostAndPlatform) {
  // The array is zeroed and one byte is held back from gethostname, so the name stays terminated
  // even if it is cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const UidParseResult instance = UID::parse("instance-7");
  ASSERT_TRUE(instance);
  fs_api::FsContext context;
  context.instance = *instance;
  EXPECT_EQ(json::to_json(fs_api::get_greeting(context)),
            fmt::format(R"({{"caseSensitivity":true,"hostName":"{}","moxId":"instance-7","os":"linux","roots":["/"]}})",
                        host));
}

// Sets or unsets HOME for one test and restores it afterwards.
class HomeVariable {
 public:
  explicit HomeVariable(const char* value) {
    // The old value is copied before the change, since setenv may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value != nullptr) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeVariable() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // A copy would restore HOME a second time, possibly after a later change.
  HomeVariable(const HomeVariable&) = delete;
  HomeVariable& operator=(const HomeVariable&) = delete;

 private:
  // Empty means HOME was unset, which differs from set to an empty string; the destructor restores
  // each as it was.
  std::optional<std::string> saved_;
};

// Builds the expected fallback from the account running the test, so no home path is fixed here.
// An account without an entry or a home directory gives null.
std::string password_database_home_json() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return "null";
  std::string out;
  json::JsonWriter writer(out);
  protocol_path(entry->pw_dir).write_json(writer);
  return out;
}

TEST(FsMethods, UserHomeComesFromHomeOrThePasswordDatabase) {
  struct Case {
    const char* home;  // nullptr: unset
    std::string expected;
  };
  const std::string fallback = "ok: " + password_database_home_json();
  // Repeated and trailing slashes add no components, and an empty HOME counts as unset. A relative
  // HOME is an error and does not lead to the fallback.
  const std::vector<Case> cases = {
      {"/home/tester", R"(ok: {"components":["home","tester"],"root":"/"})"},
      {"/home//tester/", R"(ok: {"components":["home","tester"],"root":"/"})"},
      {"/", R"(ok: {"components":[],"root":"/"})"},
      {"", fallback},
      {nullptr, fallback},
      {"relative/home", "error: Protocol paths must be absolute: relative/home"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so HOME is restored before the next case sets it.
    HomeVariable home(c.home);
    Result<std::string> result = json_result(fs_api::user_home());
    // The prefixes keep a success from matching an expected error with the same text.
    EXPECT_EQ(result ? "ok: " + *result : "error: " + result.error().text(), c.expected)
        << "HOME=" << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace mox
