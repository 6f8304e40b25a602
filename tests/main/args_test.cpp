/*
 * Drives parse_args through an in-memory argv and two string streams. The tests check the parsed
 * values and defaults, the exit status and the stream used for usage errors, and the help and
 * version texts.
 */
#include "main/args.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvald {
namespace {

// Collects what one parse_args call produced: the outcome plus everything written to each stream.
struct Parsed {
  ArgsOutcome outcome;
  std::string out;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  // The program name fills argv[0], as a real command line has it, so options start at index 1.
  // The c_str pointers stay valid because args outlives the call.
  std::vector<const char*> argv{"korvald"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  ArgsOutcome outcome = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(outcome), out.str(), err.str()};
}

TEST(ArgsTest, ValuesAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::optional<std::string> log_level;
  };
  // An unset log level stays nullopt rather than taking a default, while the config path falls
  // back to korvald.yaml.
  const std::vector<Case> cases{
      {{}, "korvald.yaml", std::nullopt},
      {{"-c", "conf/x.yaml"}, "conf/x.yaml", std::nullopt},
      {{"--config", "/abs/y.yaml", "-l", "debug"}, "/abs/y.yaml", "debug"},
      {{"--config=z.yaml", "--log-level=korvald=trace"}, "z.yaml", "korvald=trace"},
      // An explicitly empty level is kept: it means "log nothing".
      {{"--log-level", ""}, "korvald.yaml", ""},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.outcome.args.has_value()) << p.err;
    EXPECT_EQ(p.outcome.args->config, c.config);
    EXPECT_EQ(p.outcome.args->log_level, c.log_level);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
  }
}

TEST(ArgsTest, UsageErrorsExitTwoWithMessageAndUsageOnErr) {
  // Unknown options, options missing their value and any positional word all count as usage
  // errors.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"-x"}, {"-c"}, {"--log-level"}, {"positional"}, {"-c", "a.yaml", "extra"}}) {
    const Parsed p = parse(args);
    EXPECT_FALSE(p.outcome.args.has_value()) << args.front();
    EXPECT_EQ(p.outcome.exit_code, 2) << args.front();
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("Usage: korvald [OPTIONS]"), std::string::npos) << p.err;
    // Usage must not start at offset zero, so some message is printed before it.
    EXPECT_GT(p.err.find("Usage:"), 0U) << "message first: " << p.err;
  }
}

TEST(ArgsTest, HelpAndVersionGoToOutAndExitZero) {
  for (const std::string flag : {"-h", "--help"}) {
    const Parsed p = parse({flag});
    EXPECT_FALSE(p.outcome.args.has_value());
    EXPECT_EQ(p.outcome.exit_code, 0);
    EXPECT_NE(p.out.find("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs"),
              std::string::npos)
        << p.out;
    EXPECT_EQ(p.err, "");
  }
  for (const std::string flag : {"-V", "--version"}) {
    const Parsed p = parse({flag});
    EXPECT_EQ(p.outcome.exit_code, 0);
    EXPECT_EQ(p.out, "korvald 0.1.0\n");
    EXPECT_EQ(p.err, "");
  }
}

}  // namespace
}  // namespace korvald
