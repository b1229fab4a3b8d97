#pragma once

#include <exception>
#include <string>

#include "http/context.h"

namespace furigana::http {

// A failure that ended the handling of a request, as the server tells of it.
struct FailureDescription {
  std::string Type;     // the exception's type, as the source names it
  std::string Message;  // its what()
  int Status;           // what the diagnostic page answers with: a BadHttpRequestException's own status, else 500
};

// Describes the failure that `failure` holds; any value, an exception of no
// known type included.
FailureDescription DescribeFailure(std::exception_ptr failure);

// The development environment's answer to a failure: an HTML page that names
// the failure and the request, every text in it escaped.
std::string DiagnosticPage(const FailureDescription& failure, const HttpRequest& request);

}  // namespace furigana::http
