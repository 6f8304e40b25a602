#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "server/stats/stats.hpp"

namespace korvald {

// The documents of /health, /v1/models and /stats. They are pure: callers
// read any shared state first and pass plain values in.
boost::json::value health_document();
boost::json::value build_models_list(const Config& config);
boost::json::value stats_document(std::uint64_t requests_processed, const Config& config, const Stats& stats);

// Compact JSON with every object's keys in ascending byte order.
std::string to_sorted_json(boost::json::value value);

}  // namespace korvald
