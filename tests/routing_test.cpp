/*
 * Unit tests for the routing helpers: counting text bytes, cutting a conversation down to the
 * local model's budget, reading the auth and bypass headers, choosing upstream credentials and
 * URL, and the route decision itself. Small factories build the messages. Results are compared as
 * the JSON of a whole request, so any member lost in a copy fails the test. Truncation and route
 * decisions run as parameterized suites, and each case's name field becomes its test name. The
 * route cases rely on the classifier giving the intents and confidences noted beside the sample
 * user texts.
 */
#include "routing.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace korvald {
namespace {

// Builds a message whose content is the plain-string alternative of MessageContent; role and text
// are the only members set.
ChatMessage msg(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent{std::move(text)};
  return m;
}

ChatMessage sys(std::string text) { return msg(MessageRole::System, std::move(text)); }
ChatMessage usr(std::string text) { return msg(MessageRole::User, std::move(text)); }
ChatMessage asst(std::string text) { return msg(MessageRole::Assistant, std::move(text)); }
ChatMessage tool(std::string text) { return msg(MessageRole::Tool, std::move(text)); }

// Same as msg, but with the list-of-parts alternative, so the content-part code paths get
// exercised.
ChatMessage parts(MessageRole role, std::vector<ContentPart> content) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent{std::move(content)};
  return m;
}

ContentPart text_part(std::string text) { return TextPart{std::move(text), {}}; }
// An image part that carries no text; the byte arithmetic below relies on it adding zero text
// bytes.
ContentPart image_part() { return ImagePart{ImageUrl{"https://example.invalid/a.png", std::nullopt, {}}, {}}; }

// A string of n copies of c, used to size messages exactly in the byte arithmetic of the cases.
std::string bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

// Every member of the messages, so that a lossy copy shows up.
std::string as_json(const std::vector<ChatMessage>& messages) {
  ChatCompletionRequest r;
  r.model = "m";
  r.messages = messages;
  return to_json(r);
}

// Copies from[i] for each index, in the given order; every index a case lists must be below
// from.size().
std::vector<ChatMessage> pick(const std::vector<ChatMessage>& from, const std::vector<std::size_t>& indices) {
  std::vector<ChatMessage> out;
  for (std::size_t i : indices) {
    out.push_back(from[i]);
  }
  return out;
}

// --- text_bytes --------------------------------------------------------------

TEST(TextBytes, AgreesWithTextContent) {
  // A default-built message, so text_bytes is also checked on whatever content state ChatMessage
  // starts with.
  ChatMessage absent;
  // A part whose type is neither text nor image, held only as raw JSON; text_bytes must count it
  // exactly as text_content does.
  OpaquePart audio;
  audio.raw.set("type", RawJson(boost::json::value("audio")));
  ChatMessage with_opaque = parts(MessageRole::User, {text_part("a"), audio, text_part("b")});
  const std::vector<ChatMessage> cases{
      usr(""),
      usr("héllo"),
      msg(MessageRole::User, ""),
      parts(MessageRole::User, {}),
      parts(MessageRole::User, {image_part()}),
      parts(MessageRole::User, {text_part("ab"), image_part(), text_part("cd")}),
      parts(MessageRole::User, {text_part(""), text_part("")}),
      parts(MessageRole::User, {image_part(), text_part("only")}),
      with_opaque,
      absent,
  };
  for (const ChatMessage& m : cases) {
    // Each case ties text_bytes to the byte length of text_content(), separators between parts
    // included; size() counts bytes, so a multi-byte letter counts more than once. On failure the
    // message prints as JSON so the case can be found.
    EXPECT_EQ(text_bytes(m), m.text_content().size()) << as_json({m});
  }
  // Null content is checked on its own and must count as zero bytes.
  ChatMessage null_content;
  null_content.content = MessageContent{nullptr};
  EXPECT_EQ(text_bytes(null_content), 0U);
}

// --- truncate_for_local ------------------------------------------------------

struct TruncateCase {
  // Used as the test name suffix, so it must be unique and a valid identifier.
  const char* name;
  std::vector<ChatMessage> messages;
  // Token budget passed to truncate_for_local.
  std::uint64_t budget;
  std::vector<std::size_t> expected;  // indices into messages, in result order
};

// Lets googletest print a failing case by its name instead of dumping every member.
void PrintTo(const TruncateCase& c, std::ostream* os) { *os << c.name; }

class Truncate : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(Truncate, KeepsSystemBlockAndNewestTail) {
  const TruncateCase& c = GetParam();
  // Serialized before the call, so the last check can show the input was left unmodified.
  const std::string input_before = as_json(c.messages);
  const std::vector<ChatMessage> got = truncate_for_local(c.messages, c.budget);
  // Comparing the JSON of whole messages catches both a wrong selection and any member dropped
  // while copying.
  EXPECT_EQ(as_json(got), as_json(pick(c.messages, c.expected)));
  EXPECT_EQ(as_json(c.messages), input_before);
}

// The cases encode this cost model. Each non-system message costs its text bytes plus 200, and the
// budget allows two bytes per token. System messages are always kept and charge only their text
// bytes against that room. Messages are taken from the newest backwards, and the scan stops at the
// first one that doesn't fit. Any leading non-user messages of the kept tail are then dropped.
std::vector<TruncateCase> truncate_cases() {
  // Zero text bytes, so it costs 200 bytes, which is exactly 100 tokens; 99 tokens allow only 198
  // bytes.
  ChatMessage image_only = parts(MessageRole::User, {image_part()});
  ChatMessage joined = parts(MessageRole::User, {text_part("abc"), image_part(), text_part("de")});  // 6 bytes
  // Null content counts as zero text bytes, so it also costs 200. With budget 100 it fits alone,
  // while the older usr("q") at 201 does not.
  ChatMessage null_user;
  null_user.content = MessageContent{nullptr};
  // Carries a name and an extra member, so members_copied_whole proves neither is lost when the
  // message is copied into the result.
  ChatMessage rich = usr("hi");
  rich.name = "alice";
  rich.extra.set("cache_control", RawJson(boost::json::object{{"type", "ephemeral"}}));
  // An assistant turn with a tool call, plus the tool reply that answers it. In
  // leading_assistant_and_tool_removed, the 1000-byte user turn cannot fit in 1000 bytes of room,
  // so the tail starts with these two and both are dropped.
  ChatMessage with_calls = asst("calling");
  with_calls.tool_calls = std::vector<ToolCall>{ToolCall{"call_1", "function", {"run", "{\"a\":1}", {}}, {}}};
  ChatMessage tool_reply = tool("result");
  tool_reply.tool_call_id = "call_1";

  // 6144 tokens give 12288 bytes of room.
  const std::uint64_t default_budget = 6144;  // max_context 8192
  // In five_times_3000 each message costs 3200, so the three newest use 9600 and a fourth would
  // reach 12800 > 12288, leaving {2, 3, 4}. In newest_too_big_drops_small_older the first message
  // tried costs 1200 > 1000, so the scan stops before the small older ones. huge_budget_saturates
  // passes only if doubling 2^63 clamps instead of wrapping to zero.
  return {
      {"empty", {}, default_budget, {}},
      {"five_times_3000",
       {usr(bytes(3000)), asst(bytes(3000)), usr(bytes(3000)), asst(bytes(3000)), usr(bytes(3000))},
       default_budget,
       {2, 3, 4}},
      // cost 100 + 200 = 300 bytes = 150 tokens
      {"exact_fit_kept", {usr(bytes(100))}, 150, {0}},
      {"one_byte_over_dropped", {usr(bytes(100))}, 149, {}},
      {"newest_too_big_drops_small_older", {usr("a"), asst("b"), usr(bytes(1000))}, 500, {}},
      {"stop_at_first_misfit", {usr("a"), usr(bytes(1000)), usr("c")}, 500, {2}},
      {"leading_assistant_and_tool_removed",
       {usr(bytes(1000)), with_calls, tool_reply, usr("next")},
       500,
       {3}},
      {"tool_exchange_kept_after_user",
       {usr("q"), with_calls, tool_reply, usr("next")},
       2000,
       {0, 1, 2, 3}},
      {"tail_without_user_is_dropped", {usr(bytes(1000)), asst("ok")}, 500, {}},
      {"system_moved_to_front", {usr("u1"), sys("s1"), asst("a1"), sys("s2"), usr("u2")}, 10000, {1, 3, 0, 2, 4}},
      {"system_kept_whole_beyond_budget", {sys(bytes(5000)), usr("u")}, 100, {0}},
      // 150 tokens = 300 bytes; the system message leaves 299, one short.
      {"system_bytes_shrink_room", {sys("s"), usr(bytes(100))}, 150, {0}},
      {"system_bytes_exact_room", {sys("s"), usr(bytes(99))}, 150, {0, 1}},
      {"image_only_costs_200", {image_only}, 100, {0}},
      {"image_only_over_by_one", {image_only}, 99, {}},
      {"null_content_costs_200", {usr("q"), null_user}, 100, {1}},
      {"parts_joined_with_newline", {joined}, 103, {0}},
      {"parts_joined_with_newline_over", {joined}, 102, {}},
      {"members_copied_whole", {rich, with_calls, tool_reply}, 10000, {0, 1, 2}},
      {"only_system_messages", {sys("a"), sys("b")}, 0, {0, 1}},
      {"zero_budget", {usr("a")}, 0, {}},
      // Doubling this budget overflows a 64-bit word.
      {"huge_budget_saturates", {usr(bytes(1000)), asst("b"), usr("c")}, std::uint64_t{1} << 63, {0, 1, 2}},
  };
}

// The name generator reuses each case's name, so names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Truncate, ::testing::ValuesIn(truncate_cases()),
                         [](const ::testing::TestParamInfo<TruncateCase>& p) { return std::string(p.param.name); });

// local_budget is floor(3 * max_context / 4): 5 gives 15 / 4 = 3, and 7 gives 21 / 4 = 5. The last
// case shows that the result for the largest uint64 stays exact instead of wrapping.
TEST(LocalBudget, IsThreeQuartersOfMaxContext) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
      {8192, 6144},
      {0, 0},
      {1, 0},
      {3, 2},
      {5, 3},
      {7, 5},
      // No overflow in the multiplication.
      {std::numeric_limits<std::uint64_t>::max(), 13835058055282163711ULL},
  };
  for (const auto& [max_context, expected] : cases) {
    LlmConfig llm;
    llm.max_context = max_context;
    EXPECT_EQ(local_budget(llm), expected) << max_context;
  }
}

// Identity on both inputs tried, the empty name included.
TEST(ModifiedModelName, ReturnsTheNameUnchanged) {
  EXPECT_EQ(modified_model_name("qwen2-vl-7b-instruct-q4_k_m"), "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(modified_model_name(""), "");
}

// --- header values, tokens, profiles, credentials ----------------------------

using OptView = std::optional<std::string_view>;
using OptString = std::optional<std::string>;

// Accepted bytes are tab and the range from space to tilde, which the " ~" case pins at both ends.
// DEL, other control bytes, CR/LF, NUL and any byte at or above 0x80 reject the whole value. An
// empty value passes, and an absent one stays absent.
TEST(AuthorizationValue, KeepsOnlyVisibleAsciiAndTab) {
  const std::vector<std::pair<OptView, OptString>> cases{
      {std::nullopt, std::nullopt},
      {"Bearer sk-123", "Bearer sk-123"},
      {"Bearer\tsk", "Bearer\tsk"},
      {" ~", " ~"},
      {"", ""},
      {"Bearer sk-\xc3\xa9", std::nullopt},
      {"Bearer sk\x7f", std::nullopt},
      {"Bearer sk\x1f", std::nullopt},
      {"Bearer sk\r\n", std::nullopt},
      {std::string_view("Bearer \0sk", 10), std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(authorization_value(raw), expected) << raw.value_or("<absent>");
  }
}

// Only the four letters of true in any ASCII case count. There is no trimming, no prefix match and
// no other truthy word, and absence means false.
TEST(BypassFlag, IsExactlyTrueInAnyCase) {
  const std::vector<std::pair<OptView, bool>> cases{
      {"true", true},   {"TRUE", true},    {"tRuE", true},   {std::nullopt, false}, {"", false},
      {"yes", false},   {"1", false},      {"true ", false}, {" true", false},      {"truee", false},
      {"tru", false},   {"false", false},  {"t\xc3\xbc", false},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(bypass_flag(raw), expected) << raw.value_or("<absent>");
  }
}

// Only "Bearer" or "bearer" followed by one space is stripped, and the rest is returned verbatim,
// so a second space stays in the token. Any other casing or scheme, a tab separator or a missing
// space yields no token.
TEST(BearerToken, StripsOnlyTheExactScheme) {
  const std::vector<std::pair<OptView, OptString>> cases{
      {"Bearer sk-1", "sk-1"},
      {"bearer sk-1", "sk-1"},
      {"Bearer ", ""},
      {"Bearer  sk", " sk"},
      {"BEARER sk-1", std::nullopt},
      {"bEarer sk-1", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer\tsk", std::nullopt},
      {"sk-1", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(bearer_token(raw), expected) << raw.value_or("<absent>");
  }
}

// Lookup is an exact, case-sensitive comparison with no trimming. The first matching profile in
// list order wins, so "shadowed" can't be returned, and an empty token matches a profile whose key
// is empty.
TEST(ProfileName, FirstProfileWithEqualKey) {
  const std::vector<ApiKeyProfile> profiles{
      {"team", "k1", {}},
      {"shadowed", "k1", {}},
      {"other", "k2", {}},
      {"blank", "", {}},
  };
  const std::vector<std::pair<OptView, OptString>> cases{
      {"k1", "team"}, {"k2", "other"},        {"K1", std::nullopt}, {"k1 ", std::nullopt},
      {"", "blank"},  {std::nullopt, std::nullopt}, {"k3", std::nullopt},
  };
  for (const auto& [token, expected] : cases) {
    EXPECT_EQ(profile_name(profiles, token), expected) << token.value_or("<absent>");
  }
  // An empty profile list finds nothing.
  EXPECT_EQ(profile_name({}, "k1"), std::nullopt);
}

// A configured upstream key wins in each case and is sent as a Bearer value, even when empty.
// Without one, the client's header is forwarded unchanged whatever its scheme or casing. With
// neither, there is no header and the source is none.
TEST(RemoteCredentials, UpstreamKeyThenClientValueThenNone) {
  struct Case {
    OptString api_key;
    OptView client;
    OptString header;
    std::string_view source;
  };
  const std::vector<Case> cases{
      {"up-key", "Bearer client", "Bearer up-key", "upstream-config"},
      {"up-key", std::nullopt, "Bearer up-key", "upstream-config"},
      {"", "Bearer client", "Bearer ", "upstream-config"},
      {std::nullopt, "Basic dXNlcg==", "Basic dXNlcg==", "client-passthrough"},
      {std::nullopt, "BEARER x", "BEARER x", "client-passthrough"},
      {std::nullopt, std::nullopt, std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    const UpstreamSelection selection{"https://api.example.invalid/v1", c.api_key, std::nullopt};
    const RemoteCredentials got = remote_credentials(selection, c.client);
    EXPECT_EQ(got.authorization, c.header);
    EXPECT_EQ(to_string(got.source), c.source);
  }
}

// The base is joined with /chat/completions by plain concatenation: a trailing slash doubles, and
// an empty base yields the bare path.
TEST(RemoteUrl, AppendsThePathVerbatim) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://api.example.invalid/v1", "https://api.example.invalid/v1/chat/completions"},
      {"https://api.example.invalid/v1/", "https://api.example.invalid/v1//chat/completions"},
      {"", "/chat/completions"},
  };
  for (const auto& [base, expected] : cases) {
    EXPECT_EQ(remote_url(UpstreamSelection{base, std::nullopt, std::nullopt}), expected);
  }
}

// --- route decision ----------------------------------------------------------

constexpr const char* kLocalModel = "local-model";

// Sets a local model with an 8192-token window (6144 tokens, 12288 bytes of room), SHELL and META
// as fast-local intents, and a 0.8 threshold; cases adjust this through their tweak.
Config routing_config() {
  Config config;
  config.llm.model = kLocalModel;
  config.llm.max_context = 8192;
  config.routing.fast_local_intents = {"SHELL", "META"};
  config.routing.confidence_threshold = 0.8F;
  return config;
}

ChatCompletionRequest request(std::string model, std::vector<ChatMessage> messages) {
  ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = std::move(messages);
  return r;
}

struct RouteCase {
  const char* name;
  // Optional edit of the default config; null leaves it as routing_config builds it.
  std::function<void(Config&)> tweak;
  ChatCompletionRequest request;
  RouteFlags flags;
  Route route;
  // Whether the decision should carry a classification; only the bypass case sets false.
  bool classified = true;
  // Expected over_budget flag; only nothing_fits_goes_remote sets it true.
  bool over_budget = false;
  // Number of messages expected in the local request; checked only when the route is FastLocal.
  std::size_t kept = 0;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class DecideRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(DecideRoute, PicksTheRoute) {
  const RouteCase& c = GetParam();
  Config config = routing_config();
  if (c.tweak) {
    c.tweak(config);
  }
  const RouteDecision d = decide_route(c.request, config, c.flags);
  EXPECT_EQ(to_string(d.route), to_string(c.route));
  EXPECT_EQ(d.classification.has_value(), c.classified);
  EXPECT_EQ(d.over_budget, c.over_budget);
  // messages_total counts the incoming messages on every route, cut or not.
  EXPECT_EQ(d.messages_total, c.request.messages.size());
  // A local request is built for FastLocal alone; ExplicitLocal and Remote carry none.
  EXPECT_EQ(d.local_request.has_value(), c.route == Route::FastLocal);
  if (c.route == Route::FastLocal) {
    EXPECT_EQ(d.messages_kept, c.kept);
    ASSERT_TRUE(d.local_request);
    // The fast-local request is retargeted to the configured local model, whatever model the
    // client asked for.
    EXPECT_EQ(d.local_request->model, kLocalModel);
    EXPECT_EQ(d.local_request->messages.size(), c.kept);
  }
}

std::vector<RouteCase> route_cases() {
  const auto shell = [] { return std::vector<ChatMessage>{usr("run the tests")}; };  // SHELL 0.8
  const auto debug = [] { return std::vector<ChatMessage>{usr("it crashed")}; };     // DEBUG 0.75
  // Forty 3000-byte turns followed by a short shell request: classification sees the last user
  // text, while the budget cuts the history.
  std::vector<ChatMessage> long_shell;
  for (int i = 0; i < 20; ++i) {
    long_shell.push_back(usr(bytes(3000)));
    long_shell.push_back(asst(bytes(3000)));
  }
  // Newest first, this costs 217. Messages 39, 38 and 37 bring the total to 9817, and 36 would
  // make 13017 > 12288. The kept tail then starts with an assistant turn, which is dropped, so
  // fast_local_cuts keeps 3.
  long_shell.push_back(usr("now run the tests"));

  // Bypass applies only to non-streaming requests and skips classification. A model equal to the
  // local name, compared case-sensitively, routes ExplicitLocal with no local request, even when
  // streaming. Otherwise a listed intent, compared as a whole name ignoring ASCII case, must reach
  // the threshold inclusively. A NaN threshold, or one float step above 0.8, sends the request
  // remote. With max_context 100 there are only 150 bytes of room, so the 1204-byte user turn is
  // over budget and goes remote, unless a system message survives.
  return {
      {"bypass_skips_everything", nullptr, request(kLocalModel, shell()), {.stream = false, .bypass = true},
       Route::Bypass, false},
      {"bypass_ignored_when_streaming", nullptr, request(kLocalModel, shell()), {.stream = true, .bypass = true},
       Route::ExplicitLocal},
      {"explicit_local", nullptr, request(kLocalModel, debug()), {}, Route::ExplicitLocal},
      {"explicit_local_uncut", nullptr, request(kLocalModel, long_shell), {}, Route::ExplicitLocal},
      {"model_case_differs_goes_fast_local", nullptr, request("LOCAL-MODEL", shell()), {}, Route::FastLocal, true,
       false, 1},
      {"fast_local_cuts", nullptr, request("gpt-x", long_shell), {}, Route::FastLocal, true, false, 3},
      {"fast_local_streaming", nullptr, request("gpt-x", shell()), {.stream = true}, Route::FastLocal, true, false,
       1},
      {"confidence_equal_to_threshold", nullptr, request("gpt-x", shell()), {}, Route::FastLocal, true, false, 1},
      {"confidence_just_below_threshold",
       [](Config& c) { c.routing.confidence_threshold = std::nextafter(0.8F, 1.0F); }, request("gpt-x", shell()),
       {}, Route::Remote},
      {"nan_threshold_fails", [](Config& c) { c.routing.confidence_threshold = std::nanf(""); },
       request("gpt-x", shell()), {}, Route::Remote},
      {"intent_not_listed", nullptr, request("gpt-x", debug()), {}, Route::Remote},
      {"listed_debug_meets_lower_threshold",
       [](Config& c) {
         // DEBUG is listed and the threshold is lowered to its 0.75, so the inclusive comparison
         // admits it.
         c.routing.fast_local_intents = {"DEBUG"};
         c.routing.confidence_threshold = 0.75F;
       },
       request("gpt-x", debug()), {}, Route::FastLocal, true, false, 1},
      {"intent_names_ignore_ascii_case", [](Config& c) { c.routing.fast_local_intents = {"sHeLl"}; },
       request("gpt-x", shell()), {}, Route::FastLocal, true, false, 1},
      {"intent_names_compared_whole", [](Config& c) { c.routing.fast_local_intents = {"SHEL", "SHELL ", "SHELLS"}; },
       request("gpt-x", shell()), {}, Route::Remote},
      {"empty_intent_list_disables", [](Config& c) { c.routing.fast_local_intents.clear(); },
       request("gpt-x", shell()), {}, Route::Remote},
      {"unknown_never_local_at_default_threshold", [](Config& c) { c.routing.fast_local_intents = {"UNKNOWN"}; },
       request("gpt-x", {usr("hello")}), {}, Route::Remote},
      {"unknown_listed_with_low_threshold",
       [](Config& c) {
         // At a 0.3 threshold the UNKNOWN result for "hello" qualifies, so with the default case
         // its confidence lies between 0.3 and just under 0.8.
         c.routing.fast_local_intents = {"UNKNOWN"};
         c.routing.confidence_threshold = 0.3F;
       },
       request("gpt-x", {usr("hello")}), {}, Route::FastLocal, true, false, 1},
      {"nothing_fits_goes_remote", [](Config& c) { c.llm.max_context = 100; },
       request("gpt-x", {usr("run " + bytes(1000))}), {}, Route::Remote, true, true},
      {"system_only_still_local", [](Config& c) { c.llm.max_context = 100; },
       request("gpt-x", {sys("be brief"), usr("run " + bytes(1000))}), {}, Route::FastLocal, true, false, 1},
      {"no_messages", nullptr, request("gpt-x", {}), {}, Route::Remote},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, DecideRoute, ::testing::ValuesIn(route_cases()),
                         [](const ::testing::TestParamInfo<RouteCase>& p) { return std::string(p.param.name); });

TEST(DecideRoute, ReportsTheClassification) {
  const Config config = routing_config();
  const RouteDecision d = decide_route(request("gpt-x", {usr("who are you")}), config, {});
  ASSERT_TRUE(d.classification);
  EXPECT_EQ(d.classification->intent, Intent::Meta);
  EXPECT_EQ(d.classification->confidence, 0.9F);
  // The decision exposes the classifier's full result, not only the route it led to.
  EXPECT_EQ(d.classification->reason, "Matched meta-question keywords");
}

TEST(DecideRoute, FastLocalRequestKeepsEveryOtherMember) {
  // With 12288 bytes of room, "run the tests" costs 213 and "ok" and "hi" 202 each, so all three
  // fit. The 20000-byte turn stops the scan, leaving the system message at 0 plus 2, 3 and 4.
  ChatCompletionRequest r = request("gpt-x", {sys("rules"), usr(bytes(20000)), usr("hi"), asst("ok"), usr("run the tests")});
  r.temperature = 0.2F;
  r.top_p = 0.5F;
  r.max_tokens = 64;
  r.stream = true;
  r.stream_options = StreamOptions{true, {}};
  r.tools = std::vector<Tool>{Tool{"function", ToolFunction{"ls", "list", RawJson(boost::json::object{{"type", "object"}}), {}}, {}}};
  r.tool_choice = ToolChoice{std::string("auto")};
  r.stop = Stop{std::vector<std::string>{"\n\n"}};
  r.extra.set("seed", RawJson(boost::json::value(7)));
  r.extra.set("user", RawJson(boost::json::value("dev")));
  const std::string received = to_json(r);

  const RouteDecision d = decide_route(r, routing_config(), {.stream = true});
  ASSERT_EQ(d.route, Route::FastLocal);
  ASSERT_TRUE(d.local_request);

  // Everything except model and messages must match the incoming request exactly, tool settings
  // and extra members included.
  ChatCompletionRequest expected = r;
  expected.model = kLocalModel;
  expected.messages = pick(r.messages, {0, 2, 3, 4});
  EXPECT_EQ(to_json(*d.local_request), to_json(expected));
  EXPECT_EQ(d.messages_kept, 4U);
  EXPECT_EQ(d.messages_total, 5U);
  EXPECT_EQ(to_json(r), received);  // the request as received stays for a fallback
}

TEST(DecideRoute, ClassifiesBeforeTheCut) {
  // The last user message asks for a shell task but is too large for the
  // local budget: classification sees it, the cut drops it.
  Config config = routing_config();
  config.llm.max_context = 100;
  // The room is 150 bytes, and the 1004-byte text plus 200 cannot fit.
  const RouteDecision d = decide_route(request("gpt-x", {usr("run " + bytes(1000))}), config, {});
  ASSERT_TRUE(d.classification);
  EXPECT_EQ(d.classification->intent, Intent::Shell);
  EXPECT_EQ(d.route, Route::Remote);
  EXPECT_TRUE(d.over_budget);
  EXPECT_EQ(d.messages_total, 1U);
}

}  // namespace
}  // namespace korvald
