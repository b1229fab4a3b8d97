#include "http/context.h"

#include <boost/beast/core/string.hpp>

namespace furigana::http {
namespace {

constexpr std::string_view kHeaderBreakers("\r\n\0", 3);  // characters that would end a header line early

bool ContainsLineBreakOrNul(std::string_view text) { return text.find_first_of(kHeaderBreakers) != std::string_view::npos; }

}  // namespace

BadHttpRequestException::BadHttpRequestException(int status, std::string message)
    : HttpIoException(std::move(message)), status_(status) {}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  std::optional<std::string> value;
  for (const auto& [key, text] : Headers) {
    if (!boost::beast::iequals(key, name)) continue;
    if (value) {
      *value += ',';
      *value += text;
    } else {
      value = text;
    }
  }
  return value;
}

void HttpContext::SetHeader(std::string name, std::string value) {
  // A line break would let the value write headers of its own into the answer.
  if (name.empty() || ContainsLineBreakOrNul(name) || ContainsLineBreakOrNul(value)) {
    throw std::invalid_argument("Invalid response header '" + name + "'.");
  }
  for (auto& [key, text] : responseHeaders_) {
    if (boost::beast::iequals(key, name)) {
      text = std::move(value);
      return;
    }
  }
  responseHeaders_.emplace_back(std::move(name), std::move(value));
}

}  // namespace furigana::http
