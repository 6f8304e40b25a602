#pragma once

// Reading a running proxy's /stats document in tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "support/http_client.hpp"

namespace korvald::test {

inline boost::json::value stats_of(unsigned short port) {
  HttpClient client(port);
  return boost::json::parse(client.request(http::verb::get, "/stats").body());
}

// A counter of the /stats document; 0 when an entry along the path is absent.
inline std::uint64_t counter(const boost::json::value& doc, std::initializer_list<std::string_view> path) {
  const boost::json::value* at = &doc;
  for (const std::string_view key : path) {
    const auto* object = at->if_object();
    if (object == nullptr) return 0;
    const auto it = object->find(key);
    if (it == object->end()) return 0;
    at = &it->value();
  }
  return at->to_number<std::uint64_t>();
}

}  // namespace korvald::test
