/*
 * Turns a failure caught while a request was handled into a type name, message and status, and
 * builds the development environment's HTML page from that description and the request head.
 * DescribeFailure rethrows the held exception to learn its type. DiagnosticPage then escapes every
 * text it places in the page, the client's method, target and ids among them.
 */
#include "http/diagnostic_page.h"

#include <algorithm>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <boost/core/demangle.hpp>

namespace furigana::http {
namespace {

namespace bhttp = boost::beast::http;

// The characters that mean something to HTML, and what is written for them.
constexpr std::pair<char, std::string_view> kHtmlEscapes[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"},
};

// Each character is looked up in the five-entry table, so "a<b" becomes "a&lt;b". The reserve is
// only a lower bound, because each escape lengthens the text.
std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto* escape = std::find_if(std::begin(kHtmlEscapes), std::end(kHtmlEscapes),
                                      [c](const auto& entry) { return entry.first == c; });
    if (escape != std::end(kHtmlEscapes)) {
      escaped += escape->second;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A BadHttpRequestException's own status is kept only when it is 4xx or 5xx; 302 or 0 become 500.
bool IsAnswerableStatus(int status) { return status >= 400 && status <= 599; }

}  // namespace

FailureDescription DescribeFailure(std::exception_ptr failure) {
  try {
    // Rethrowing is how the exception's dynamic type is found. BadHttpRequestException is caught
    // first because it is also a std::exception, and the next handler would give it 500.
    std::rethrow_exception(failure);
  } catch (const BadHttpRequestException& e) {
    const int status = IsAnswerableStatus(e.StatusCode()) ? e.StatusCode() : 500;
    return {boost::core::demangle(typeid(e).name()), e.what(), status};
  } catch (const std::exception& e) {
    return {boost::core::demangle(typeid(e).name()), e.what(), 500};
  } catch (...) {
    return {"unknown exception", "", 500};
  }
}

std::string DiagnosticPage(const FailureDescription& failure, const HttpRequest& request) {
  const std::string reason = HtmlEscape(std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(failure.Status))));
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + reason +
      "</title></head>\n<body>\n<h1>An unhandled exception occurred while processing the request.</h1>\n<h2>" +
      HtmlEscape(failure.Type) + ": " + HtmlEscape(failure.Message) + "</h2>\n<table>\n";
  // Method, target and ids come from the client, so they are escaped like the heading.
  const std::pair<std::string_view, std::string> rows[] = {
      {"Status", std::to_string(failure.Status)}, {"Method", request.Method},
      {"Target", request.Target},                 {"Connection id", request.ConnectionId},
      {"Request id", request.RequestId},
  };
  for (const auto& [name, value] : rows) {
    page += "<tr><th>" + HtmlEscape(name) + "</th><td>" + HtmlEscape(value) + "</td></tr>\n";
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace furigana::http
