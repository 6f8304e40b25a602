#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace korvald {

// The "host:port" an upstream URL connects to: its explicit port, else 80
// for http and 443 for anything else; IPv6 literals stay in brackets
// ("[::1]:8443"). Text that is not a URL with a host gives what precedes the
// first "/" (after any "scheme://") followed by ":443".
std::string probe_address(std::string_view upstream_url);

// Checks in the background whether a TCP connection to `address` ("host:port",
// an IPv6 host in brackets) can be opened, and logs the outcome; nothing is
// sent. Returns at once. The check runs on `executor` and gives up after five
// seconds; a host name is resolved off the executor's threads.
void probe_upstream(const boost::asio::any_io_executor& executor, std::string_view address);

}  // namespace korvald
