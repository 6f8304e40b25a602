/*
 * Tests that configuration is read from disk and located by search. Reading a file turns a missing
 * file, a directory, a permission failure or bytes that are not valid UTF-8 into a FileRead error
 * that carries the matching error code. A file that parses but fails checks gives a validation
 * error, and an empty file gives the defaults. Config::load tries the requested path first, then
 * config/default.yaml under the working directory, then a user file under XDG_CONFIG_HOME or
 * HOME/.config. It reports each fallback through an optional notices vector. The ConfigSearch
 * fixture gives every case its own temporary directories, working directory and environment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "test_support.hpp"

namespace korvald {
namespace {

using ::testing::HasSubstr;
using config_test::ScopedCwd;
using config_test::ScopedEnv;
using config_test::TempDir;

TEST(ConfigDefaultFile, LoadsToExactlyTheDefaults) {
  // The shipped default.yaml is read from the source tree, so changing a default in Config without
  // changing this file, or the reverse, fails here.
  const std::filesystem::path file = std::filesystem::path(KORVALD_SOURCE_DIR) / "config" / "default.yaml";
  auto result = Config::load_from_file(file);
  ASSERT_TRUE(result) << result.error().debug();
  // Equality with Config{} means every value written in the file matches the built-in default,
  // with nothing left out or added.
  EXPECT_EQ(*result, Config{});
}

// The commented-out list entries are what users uncomment: they must load.
TEST(ConfigDefaultFile, CommentedExamplesAreValid) {
  std::ifstream in(std::filesystem::path(KORVALD_SOURCE_DIR) / "config" / "default.yaml");
  ASSERT_TRUE(in);
  std::ostringstream uncommented;
  std::string line;
  while (std::getline(in, line)) {
    // Dropping the last three characters removes " []", so "upstreams: []" (13 characters) becomes
    // "upstreams:" and the uncommented entries below it become its list items.
    if (line == "upstreams: []" || line == "api_key_profiles: []") {
      uncommented << line.substr(0, line.size() - 3) << '\n';
    } else if (line.starts_with("  # file: ")) {
      // "  # file: " is ten characters, so substr(10) keeps only the value, which turns on
      // logging.file under the logging section.
      uncommented << "  file: " << line.substr(10) << '\n';
    } else if (line.starts_with("#  ")) {
      // Only the '#' is removed and the indentation stays, so the example nests under the key
      // above it; a line with "# " and a single space stays a comment.
      uncommented << line.substr(1) << '\n';
    } else {
      uncommented << line << '\n';
    }
  }
  auto result = Config::from_yaml(uncommented.str());
  // On failure the rebuilt text is printed too, because an error line number refers to that text
  // and not to the file on disk.
  ASSERT_TRUE(result) << result.error().debug() << "\n" << uncommented.str();
  const Config& c = result.value();
  // The examples must give exactly two upstreams and one profile; a commented entry that is added
  // or lost changes these counts.
  ASSERT_EQ(c.upstreams.size(), 2U);
  EXPECT_EQ(c.upstreams.front().name, "primary");
  EXPECT_EQ(c.upstreams.front().api_key, "sk-...");
  ASSERT_EQ(c.api_key_profiles.size(), 1U);
  EXPECT_EQ(c.api_key_profiles.front().chain, (std::vector<std::string>{"primary", "backup"}));
  EXPECT_EQ(c.logging.file, "logs/korvald.log");
}

TEST(ConfigLoadFromFile, ReadsParsesAndValidates) {
  TempDir dir;
  // dir.write returns the path of the file it wrote, which is passed straight to the loader.
  auto ok = Config::load_from_file(dir.write("ok.yaml", "server:\n  bind: '127.0.0.1:9'\n"));
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(ok->server.bind, "127.0.0.1:9");

  auto parse = Config::load_from_file(dir.write("bad.yaml", "server: ["));
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind(), ConfigError::Kind::Parse);

  // The document parses, so this error can only come from validation run after parsing.
  auto invalid = Config::load_from_file(dir.write("invalid.yaml", "llm: {endpoint: ''}"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), ConfigError::validation("llm.endpoint must not be empty"));

  // A zero-byte file is not an error; it gives the defaults, just as an empty document does.
  auto empty = Config::load_from_file(dir.write("empty.yaml", ""));
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_EQ(*empty, Config{});
}

// One invalid-UTF-8 case: name labels the test instance and bytes is written to the file
// unchanged.
struct ReadFailure {
  const char* name;
  std::string bytes;
};

// Prints only the case name, so gtest never writes the raw invalid bytes into its output.
void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }

class ConfigRejectsBytes : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(ConfigRejectsBytes, AsFileRead) {
  TempDir dir;
  auto result = Config::load_from_file(dir.write("c.yaml", GetParam().bytes));
  ASSERT_FALSE(result);
  // Encoding is checked before YAML parsing, so these files fail as FileRead with
  // illegal_byte_sequence and never reach the parser.
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::FileRead) << result.error().debug();
  EXPECT_EQ(result.error().io_error(), std::make_error_code(std::errc::illegal_byte_sequence));
  EXPECT_THAT(result.error().display(), HasSubstr("Failed to read configuration file: "));
  EXPECT_THAT(result.error().display(), HasSubstr("UTF-8"));
}

// Each case is named for the UTF-8 violation it holds; the last one shows that the byte check
// comes before syntax checking.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, ConfigRejectsBytes,
    ::testing::Values(ReadFailure{"StrayByte", "server: {bind: \"\xFF\"}\n"},
                      ReadFailure{"Latin1", "image_pipeline: {ocr_engine: caf\xE9}\n"},
                      ReadFailure{"Overlong", "# \xC0\xAF\n"},
                      ReadFailure{"Surrogate", "# \xED\xA0\x80\n"},
                      ReadFailure{"AboveMaxCodePoint", "# \xF4\x90\x80\x80\n"},
                      ReadFailure{"TruncatedAtEnd", "# \xE2\x82"},
                      // Even where the text would be a parse error, bad bytes are a read error.
                      ReadFailure{"BeforeSyntaxError", "\xFE: ["}),
    config_test::case_name<ReadFailure>);

TEST(ConfigLoadFromFile, DirectoryIsFileRead) {
  TempDir dir;
  // Opening the directory itself fails with the EISDIR system code, and the displayed text is the
  // fixed prefix followed by that code's message.
  auto result = Config::load_from_file(dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(result.error().io_error(), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(result.error().display(), "Failed to read configuration file: " + std::error_code(EISDIR, std::system_category()).message());
}

TEST(ConfigLoadFromFile, MissingFileIsFileRead) {
  TempDir dir;
  // A path that does not exist is a FileRead error carrying ENOENT, not a NotFound error; NotFound
  // comes only from the search in Config::load.
  auto missing = Config::load_from_file(dir.path() / "nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(missing.error().io_error(), std::error_code(ENOENT, std::system_category()));
}

TEST(ConfigLoadFromFile, UnreadableFileIsFileRead) {
  // Permission bits do not stop root from reading, so under root this case could not fail and is
  // skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  TempDir dir;
  const auto locked = dir.write("locked.yaml", "{}");
  // Mode 0 removes every permission; the assertion makes sure the chmod really took effect before
  // the read is tried.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  auto unreadable = Config::load_from_file(locked);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().io_error(), std::error_code(EACCES, std::system_category()));
}

// Each case runs in a fresh working directory with a fresh per-user
// configuration home; files are created relative to that directory.
class ConfigSearch : public ::testing::Test {
 protected:
  // Members are built in declaration order, so work_, xdg_ and home_ exist before cwd_ and the
  // ScopedEnv members point at them.
  ConfigSearch() : cwd_(work_.path()) {}

  std::filesystem::path user_file(const std::string& yaml) const {
    // Puts the file at korvald/config.yaml under the directory that XDG_CONFIG_HOME names for this
    // case.
    return xdg_.write("korvald/config.yaml", yaml);
  }

  Result<Config, ConfigError> load(const std::filesystem::path& requested) {
    // Cleared before each call, so the assertions see only the notices from this load.
    notices_.clear();
    return Config::load(requested, &notices_);
  }

  TempDir work_;
  TempDir xdg_;
  TempDir home_;
  ScopedCwd cwd_;
  // Both variables point into temporary directories, so the search never reads the real user's
  // configuration.
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", xdg_.path().string()};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  std::vector<std::string> notices_;
};

TEST_F(ConfigSearch, RequestedPathWinsWithoutNotice) {
  work_.write("korvald.yaml", "llm: {model: requested}");
  work_.write("config/default.yaml", "llm: {model: default}");
  user_file("llm: {model: user}");
  // The relative path resolves against work_; it is found, so neither fallback is tried and no
  // notice is written even though both exist.
  auto result = load("korvald.yaml");
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->llm.model, "requested");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(ConfigSearch, AbsoluteRequestedPath) {
  const auto file = home_.write("elsewhere.yaml", "llm: {model: absolute}");
  work_.write("config/default.yaml", "llm: {model: default}");
  // An absolute path outside the working directory is used as given.
  auto result = load(file);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->llm.model, "absolute");
}

TEST_F(ConfigSearch, FallsBackToDefaultFileWithNotice) {
  work_.write("config/default.yaml", "llm: {model: default}");
  user_file("llm: {model: user}");
  auto result = load("korvald.yaml");
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->llm.model, "default");
  // The notice quotes the default path in its relative form, exactly as it was searched.
  EXPECT_EQ(notices_, std::vector<std::string>{"Using default configuration from: \"config/default.yaml\""});
}

TEST_F(ConfigSearch, FallsBackToUserFileUnderXdgConfigHome) {
  const auto file = user_file("llm: {model: user}");
  // A HOME/.config file also exists, but the XDG location is checked first and wins.
  home_.write(".config/korvald/config.yaml", "llm: {model: home}");
  auto result = load("korvald.yaml");
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->llm.model, "user");
  // The user-file notice carries the full path of the file, quoted with the test helper.
  EXPECT_EQ(notices_, std::vector<std::string>{"Using user configuration from: " + quoted(file.string())});
}

TEST_F(ConfigSearch, RelativeXdgConfigHomeIsIgnored) {
  // A relative XDG directory that exists (relative to the working
  // directory) must still not be used.
  work_.write("rel/korvald/config.yaml", "llm: {model: relative}");
  const auto file = home_.write(".config/korvald/config.yaml", "llm: {model: home}");
  // The relative value names a directory that exists, yet the search passes over it and uses
  // HOME/.config.
  ScopedEnv relative("XDG_CONFIG_HOME", "rel");
  auto result = load("korvald.yaml");
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->llm.model, "home");
  EXPECT_EQ(notices_, std::vector<std::string>{"Using user configuration from: " + quoted(file.string())});
}

TEST_F(ConfigSearch, UnsetXdgConfigHomeUsesHome) {
  home_.write(".config/korvald/config.yaml", "llm: {model: home}");
  // std::nullopt removes the variable, so the search uses HOME/.config.
  ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
  auto result = load("korvald.yaml");
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->llm.model, "home");
}

TEST_F(ConfigSearch, InvalidDefaultFileStopsTheSearch) {
  work_.write("config/default.yaml", "server: {bind: ''}");
  user_file("llm: {model: user}");
  auto result = load("korvald.yaml");
  ASSERT_FALSE(result);
  // A default file that exists but fails validation ends the search with that error; the user file
  // is never used.
  EXPECT_EQ(result.error(), ConfigError::validation("server.bind must not be empty"));
  // One notice means the default file was announced before it failed validation.
  EXPECT_EQ(notices_.size(), 1U);
}

// Existence alone decides: a directory at the requested path is loaded (and
// fails) rather than skipped.
TEST_F(ConfigSearch, DirectoryAtRequestedPathIsNotSkipped) {
  // A directory named korvald.yaml exists at the requested path, so the search stops there instead
  // of falling back to the default file.
  std::filesystem::create_directory(work_.path() / "korvald.yaml");
  work_.write("config/default.yaml", "{}");
  auto result = load("korvald.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_TRUE(notices_.empty());
}

TEST_F(ConfigSearch, NothingFoundNamesTheRequestedPath) {
  auto result = load("missing.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::NotFound);
  // The message already holds the "not found" wording, and display() adds the same prefix again.
  const std::string payload =
      "Configuration file not found: \"missing.yaml\". Create one from config/default.yaml";
  EXPECT_EQ(result.error().message(), payload);
  EXPECT_EQ(result.error().display(), "Configuration file not found: " + payload);
  // debug() wraps the quoted message as NotFound(...).
  EXPECT_EQ(result.error().debug(), "NotFound(" + quoted(payload) + ")");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(ConfigSearch, NotFoundQuotesAwkwardPaths) {
  // A path holding a backslash, a double quote and a newline is quoted with each of them escaped,
  // so the message stays on one line.
  auto result = load("dir\\with \"quote\"\n.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Configuration file not found: \"dir\\\\with \\\"quote\\\"\\n.yaml\". Create one from config/default.yaml");
}

TEST_F(ConfigSearch, NoticesAreOptional) {
  work_.write("config/default.yaml", "{}");
  // No notices pointer is passed; the fallback to the default file must still succeed.
  auto result = Config::load("korvald.yaml");
  ASSERT_TRUE(result) << result.error().debug();
}

}  // namespace
}  // namespace korvald
