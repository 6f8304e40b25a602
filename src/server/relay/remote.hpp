#pragma once

// What the whole and the streamed paths share about reaching a back end:
// where a remote request goes, with which credentials, and which of the
// back end's headers may reach the client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "routing.hpp"
#include "server/message.hpp"
#include "server/outbound/client.hpp"
#include "server/stats/stats.hpp"
#include "types.hpp"

namespace korvald {

using Clock = std::chrono::steady_clock;

// Seconds since `started`, as the log lines print them.
float seconds_since(Clock::time_point started);

// True once the session has cancelled this request because its client went
// away. The client refuses every later call at once then, so what remains is
// not to log failures nobody caused nor to start a fallback.
boost::asio::awaitable<bool> client_gone();

// "Upstream answer larger than 64 MiB", for a whole answer over `limit` bytes.
std::string too_large_text(std::size_t limit);

Stats::Profile as_profile(const std::optional<std::string>& profile);

std::vector<HeaderPair> header_views(const HeaderList& headers);

// Where a remote request goes and with which credentials, derived once per
// request from the client's model and authorization value.
struct RemoteTarget {
  std::string model;
  std::optional<std::string> profile;
  UpstreamSelection selection;
  std::string url;
  RemoteCredentials credentials;
};

RemoteTarget remote_target(const Config& config, const ChatCompletionRequest& request,
                           const std::optional<std::string>& authorization);

// The POST of `request` to the target, with its credentials and user agent.
ClientRequest remote_request(const RemoteTarget& target, const ChatCompletionRequest& request);

// Sum of the messages' text bytes, for the connect-failure log lines.
std::uint64_t body_size_estimate(const ChatCompletionRequest& request);

// Whether a back end's header may be written to the client: a token name and
// a value of visible ASCII and tabs, so nothing can end the line early.
bool is_relayable_header(std::string_view name, std::string_view value);

// Appends the upstream headers that may reach the client: the rate-limit
// family (names starting, in lower case, with "x-ratelimit-" or
// "x-request-limit"), "retry-after" and "retry-after-ms", each relayable, every
// value in the upstream's order, under the original name.
void copy_limit_headers(const HeaderList& upstream_headers, Response& response);

// The upstream's first "x-request-id" value as "x-korvald-request-id", when
// it is relayable.
void copy_request_id(const HeaderList& upstream_headers, Response& response);

}  // namespace korvald
