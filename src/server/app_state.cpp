#include "server/app_state.hpp"

namespace korvald {

Result<std::shared_ptr<AppState>, Error> AppState::create(Config config, boost::asio::io_context& io) {
  auto pipeline = Pipeline::create(config);
  if (!pipeline) return pipeline.error();
  auto client = HttpClient::create(io, HttpClientSettings::with_total_timeout_secs(config.server.upstream_timeout_secs));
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
  return requests_processed->write([](std::uint64_t& n) { return ++n; });
}

}  // namespace korvald
