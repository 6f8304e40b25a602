/*
 * Builds the state every handler shares and updates its two locked cells. create builds the
 * pipeline first, then the outgoing client on the given loops, and wraps everything in one
 * shared_ptr only once both succeed. count_request and stats_json each take one cell's lock at a
 * time.
 */
#include "server/app_state.hpp"

#include "server/outbound/http_client.hpp"
#include "server/stats/info.hpp"

namespace korvald {

Result<std::shared_ptr<AppState>, Error> AppState::create(Config config, boost::asio::io_context& io) {
  // A one-element array turns the single loop into the span overload, so both overloads share one
  // path.
  boost::asio::io_context* const loops[] = {&io};
  return create(std::move(config), loops);
}

Result<std::shared_ptr<AppState>, Error> AppState::create(Config config,
                                                          std::span<boost::asio::io_context* const> loops) {
  auto pipeline = Pipeline::create(config);
  if (!pipeline) return pipeline.error();
  auto client =
      make_http_client(loops, HttpClientSettings::with_total_timeout_secs(config.server.upstream_timeout_secs));
  // Only the client's text survives, wrapped as a validation error.
  if (!client) return Error::config(ConfigError::validation(client.error().text));
  auto state = std::make_shared<AppState>(AppState{
      .config = std::move(config),
      .pipeline = std::move(*pipeline),
      .client = std::move(*client),
      .requests_processed = std::make_shared<Locked<std::uint64_t>>(0),
      .stats = std::make_shared<Locked<Stats>>(),
  });
  return state;
}

std::uint64_t AppState::count_request() const {
  // The increment and the read happen under one write lock, so concurrent callers always get
  // distinct counts.
  return requests_processed->write([](std::uint64_t& n) { return ++n; });
}

std::string AppState::stats_json() const {
  // snapshot releases the counter's lock before the store's lock is taken below.
  const std::uint64_t processed = requests_processed->snapshot();
  // The document is built under the read lock; serialising can wait.
  boost::json::value document =
      stats->read([&](const Stats& s) { return stats_document(processed, config, s); });
  return to_sorted_json(std::move(document));
}

}  // namespace korvald
