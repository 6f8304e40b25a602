#include "server/inbound/http1_message.hpp"

#include <sstream>
#include <utility>

#include <boost/beast/http/write.hpp>

namespace korvald {

WholeResponse to_beast(Response&& res) {
  WholeResponse out;
  out.result(res.status);
  for (auto& [name, value] : res.headers) out.insert(name, value);
  out.body() = std::move(res.body);
  return out;
}

HeaderList header_list(const http::fields& fields) {
  HeaderList out;
  for (const auto& field : fields) out.emplace_back(field.name_string(), field.value());
  return out;
}

std::string keep_alive_wire(Response res) {
  WholeResponse beast = to_beast(std::move(res));
  beast.version(11);
  beast.keep_alive(true);
  beast.prepare_payload();
  std::ostringstream out;
  out << beast;
  return std::move(out).str();
}

}  // namespace korvald
