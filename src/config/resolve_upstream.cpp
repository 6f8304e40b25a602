/*
 * Chooses where to forward a request for a model, given the caller's optional token. A token equal
 * to an API key profile's key limits the choice to that profile's chain: the first chained
 * upstream listing the model, else the chain's first resolvable upstream, else the server's
 * default URL. With no matching profile, all upstreams are scanned in order and the first listing
 * the model wins, with the default URL as fallback.
 */
#include <algorithm>

#include "config/config.hpp"

namespace korvald {

namespace {

UpstreamSelection selection_of(const UpstreamConfig& upstream) {
  return UpstreamSelection{upstream.url, upstream.api_key, upstream.user_agent};
}

bool serves(const UpstreamConfig& upstream, std::string_view model) {
  return std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end();
}

const UpstreamConfig* upstream_named(const std::vector<UpstreamConfig>& upstreams, std::string_view name) {
  const auto it = std::find_if(upstreams.begin(), upstreams.end(),
                               [&](const UpstreamConfig& u) { return u.name == name; });
  return it == upstreams.end() ? nullptr : &*it;
}

}  // namespace

UpstreamSelection Config::resolve_upstream(std::string_view model, const std::optional<std::string>& token) const {
  const UpstreamSelection fallback{server.upstream_url, std::nullopt, std::nullopt};

  if (token) {
    const auto profile = std::find_if(api_key_profiles.begin(), api_key_profiles.end(),
                                      [&](const ApiKeyProfile& p) { return p.key == *token; });
    if (profile != api_key_profiles.end()) {
      // A matched profile decides alone: its chain, else the default, never
      // an upstream outside the chain.
      std::vector<const UpstreamConfig*> chain;
      for (const std::string& name : profile->chain) {
        // Names that match no configured upstream are skipped; if two upstreams share a name, the
        // first one is used.
        if (const UpstreamConfig* upstream = upstream_named(upstreams, name)) chain.push_back(upstream);
      }
      if (chain.empty()) return fallback;
      for (const UpstreamConfig* upstream : chain) {
        if (serves(*upstream, model)) return selection_of(*upstream);
      }
      return selection_of(*chain.front());
    }
  }

  for (const UpstreamConfig& upstream : upstreams) {
    if (serves(upstream, model)) return selection_of(upstream);
  }
  return fallback;
}

}  // namespace korvald
