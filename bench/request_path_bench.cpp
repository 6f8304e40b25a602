// Cost of our request path (read records, classify, route, cut, write)
// against a bare parse + serialize of the same bytes with Boost.JSON.

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "config/config.hpp"
#include "routing.hpp"
#include "types.hpp"

namespace {

namespace json = boost::json;

// Builds a fenced rust block of `lines` lines, each numbered seed*1000+i so that blocks from
// different seeds never repeat text. Every line with i divisible by 7 adds a three-line error
// branch. With lines = 70 that is i = 0, 7, ..., 63, ten branches, so 100 code lines sit between
// the two fences.
std::string code_block(int seed, int lines) {
  std::string out = "```rust\n";
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(seed * 1000 + i);
    // The quotes around the input name must be escaped by any JSON writer, so every line of the
    // body exercises string escaping.
    out += "    let value_" + n + " = compute(\"input-" + n + "\", &mut state)?; // step " + n + "\n";
    if (i % 7 == 0) {
      // The C++ literal holds a backslash followed by t, not a tab, so the JSON text carries an
      // escaped backslash as well as escaped quotes.
      out += "    if value_" + n + ".is_err() {\n        return Err(Error::Invalid(\"bad\\tvalue\".into()));\n    }\n";
    }
  }
  out += "```\n";
  return out;
}

// One function tool in which only the name and description vary. The parameter schema is the same
// for every tool, so six tools put six copies of it in the body.
json::object tool(std::string_view name, std::string_view description) {
  return json::object{
      {"type", "function"},
      {"function",
       json::object{
           {"name", name},
           {"description", description},
           {"parameters",
            json::object{
                {"type", "object"},
                {"properties",
                 json::object{
                     {"path", json::object{{"type", "string"}, {"description", "Path relative to the workspace"}}},
                     {"start_line", json::object{{"type", "integer"}, {"minimum", 1}}},
                     {"end_line", json::object{{"type", "integer"}, {"minimum", 1}}},
                     {"pattern", json::object{{"type", "string"}, {"description", "Regular expression"}}},
                     {"options", json::object{{"type", "array"}, {"items", json::object{{"type", "string"}}}}},
                 }},
                {"required", json::array{"path"}},
                {"additionalProperties", false},
            }},
       }},
  };
}

// A coding-assistant conversation: system prompt, tools, 60 messages with
// code, tool calls and tool results; about 200 KB. The last user message
// decides the route.
std::string make_request(std::string_view last_user) {
  json::array messages;
  // The system prompt is 60 numbered rule lines in a single message.
  std::string system = "You are a coding assistant working in the user's repository. Follow these rules:\n";
  for (int i = 0; i < 60; ++i) {
    system += "- Rule " + std::to_string(i) + ": keep changes minimal, explain reasoning briefly, prefer tests.\n";
  }
  messages.push_back(json::object{{"role", "system"}, {"content", system}});

  int call = 0;
  // Each round appends four messages: user code, an assistant tool call, a tool result and an
  // assistant note. The size therefore goes 1, 5, ..., 57, 61, which is fifteen rounds. The resize
  // below keeps 59 of the 61, and the final user message makes 60.
  while (messages.size() < 59) {
    // The current size serves as both module number and code seed. It grows by four per round, so
    // the seeds turn, turn + 1 and turn + 2 never collide across rounds.
    const int turn = static_cast<int>(messages.size());
    messages.push_back(json::object{
        {"role", "user"},
        {"content", "Can you look at module " + std::to_string(turn) + "? Here is the current code:\n" +
                        code_block(turn, 70)}});
    // The same id goes into the assistant tool call and into the tool message's tool_call_id,
    // which pairs them. Ids run call_0, call_1, and so on.
    const std::string id = "call_" + std::to_string(call++);
    messages.push_back(json::object{
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         json::array{json::object{
             {"id", id},
             {"type", "function"},
             {"function", json::object{{"name", "read_file"},
                                       {"arguments", "{\"path\":\"src/module_" + std::to_string(turn) +
                                                         ".rs\",\"start_line\":1,\"end_line\":200}"}}}}}}});
    messages.push_back(json::object{{"role", "tool"}, {"tool_call_id", id}, {"content", code_block(turn + 1, 70)}});
    messages.push_back(json::object{
        {"role", "assistant"},
        {"content", "The module looks fine overall. A few notes:\n" + code_block(turn + 2, 6) +
                        "Consider handling the error case explicitly."}});
  }
  // Drops the last round's tool result and assistant note, leaving 59 messages before the deciding
  // user message.
  messages.resize(59);
  messages.push_back(json::object{{"role", "user"}, {"content", last_user}});

  json::array tools;
  for (const char* name : {"read_file", "write_file", "grep_search", "list_dir", "run_command", "apply_patch"}) {
    tools.push_back(tool(name, "Operate on the workspace: " + std::string(name)));
  }
  const json::object request{
      {"model", "gpt-4o"},
      {"messages", messages},
      {"temperature", 0.2},
      {"max_tokens", 4096},
      {"stream", false},
      {"tools", tools},
      {"tool_choice", "auto"},
      {"user", "dev-workstation"},
      {"metadata", json::object{{"session", "abc123"}, {"editor", "vim"}}},
  };
  return json::serialize(request);
}

// A function-local static, so the body is built on the first call and reused afterwards. It is
// fetched before the timing loop starts, so building it never counts toward a measured iteration.
const std::string& fast_local_body() {
  static const std::string body = make_request("Now run the tests and list the failures.");
  return body;
}

const std::string& remote_body() {
  static const std::string body = make_request("Refactor this module into smaller pieces.");
  return body;
}

// Times one full request: parse, route with a default Config, then write back. A body that fails
// to parse or takes another route stops the benchmark with an error instead of timing a different
// path. A change in classification therefore shows up rather than quietly skewing the numbers.
void request_path(benchmark::State& state, const std::string& body, korvald::Route expected) {
  const korvald::Config config;
  for (auto _ : state) {
    auto parsed = korvald::parse_chat_request(body);
    if (!parsed) {
      state.SkipWithError("request did not parse");
      return;
    }
    const korvald::RouteDecision decision = korvald::decide_route(*parsed, config, {});
    if (decision.route != expected) {
      state.SkipWithError("unexpected route");
      return;
    }
    // When the decision carries a rewritten local request, that request is written; otherwise the
    // parsed request itself is written.
    std::string out = korvald::to_json(decision.local_request ? *decision.local_request : *parsed);
    // Keeps the serialized output observable so that the write is not optimized away.
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input body bytes per iteration, the same measure the Boost baseline uses, so the two
  // throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  // Reports the body size alongside the timing.
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_RequestPathFastLocal(benchmark::State& state) {
  request_path(state, fast_local_body(), korvald::Route::FastLocal);
}

void BM_RequestPathRemote(benchmark::State& state) { request_path(state, remote_body(), korvald::Route::Remote); }

// Baseline: parses the fast-local body into a generic json::value and serializes it again, with no
// classification or routing.
void BM_BoostJsonParseSerialize(benchmark::State& state) {
  const std::string& body = fast_local_body();
  for (auto _ : state) {
    json::value value = json::parse(body);
    std::string out = json::serialize(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

BENCHMARK(BM_RequestPathFastLocal);
BENCHMARK(BM_RequestPathRemote);
BENCHMARK(BM_BoostJsonParseSerialize);

}  // namespace
