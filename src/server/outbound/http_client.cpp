#include "server/outbound/http_client.hpp"

#include "server/outbound/curl/curl_client.hpp"
#include "server/outbound/native/native_client.hpp"
#include "server/outbound/proxy.hpp"

namespace korvald {

Result<HttpClient, ClientError> make_http_client(std::span<boost::asio::io_context* const> loops,
                                                 HttpClientSettings settings) {
  ProxyEnvironment proxies = ProxyEnvironment::from_environment();
  // Without a proxy variable curl has nothing to do, and is not even started.
  if (!proxies.any()) return make_native_client(loops, std::move(settings));
  auto proxied = make_curl_client(loops, settings, proxies);
  if (!proxied) return proxied.error();
  return make_native_client(loops, std::move(settings), std::move(proxies), std::move(*proxied));
}

}  // namespace korvald
