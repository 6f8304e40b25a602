#pragma once

#include <string>
#include <string_view>

namespace korvald {

// The registered reason phrase of a status code, empty for an unknown one.
std::string_view reason_phrase(unsigned status);

// "200 OK", "429 Too Many Requests"; a code without a known phrase alone.
std::string status_text(unsigned status);

}  // namespace korvald
