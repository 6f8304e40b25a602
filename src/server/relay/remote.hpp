#pragma once

// What the whole and the streamed paths share about reaching a back end:
// where a remote request goes, with which credentials, and which of the
// back end's headers may reach the client.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Appends the upstream headers that may reach the client: names starting
// (in lower case) with "x-ratelimit-" or "x-request-limit", with visible
// ASCII values, every value in the upstream's order, under the original name.
void copy_rate_limit_headers(const HeaderList& upstream_headers, Response& response);

}  // namespace korvald
