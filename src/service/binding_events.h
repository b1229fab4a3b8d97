#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace spdlog {
class logger;
}

namespace furigana {

class LoggerFactory;
class JsonException;

// Name of the log category of the endpoint's binding events.
std::string_view BindingLogCategory();

// A bad-request error raised by binding in the development environment; it
// keeps the failure that caused it.
class BindingBadRequestException : public http::BadHttpRequestException {
 public:
  BindingBadRequestException(int status, std::string message, std::exception_ptr inner = nullptr)
      : BadHttpRequestException(status, std::move(message)), inner_(std::move(inner)) {}
  const std::exception_ptr& InnerError() const noexcept { return inner_; }

 private:
  std::exception_ptr inner_;
};

struct FactoryOptions;

// Reports a failure to bind a request body: as a Debug event of the binding
// category, or, when the throw flag is on (the development environment), as a
// bad-request error with its status. A failed read is always only logged.
class LogOrThrowExceptionHelper {
 public:
  LogOrThrowExceptionHelper(LoggerFactory* loggerFactory, const FactoryOptions* options);
  LogOrThrowExceptionHelper(std::shared_ptr<spdlog::logger> logger, bool throwOnBadRequest)
      : logger_(std::move(logger)), throwOnBadRequest_(throwOnBadRequest) {}

  void RequestBodyIOException(const std::exception& error) const;
  void InvalidJsonRequestBody(std::string_view parameterTypeName, std::string_view parameterName,
                              const std::exception& jsonError) const;
  void RequiredParameterNotProvided(std::string_view parameterTypeName, std::string_view parameterName,
                                    std::string_view source) const;
  void ImplicitBodyNotProvided(std::string_view parameterName) const;
  void UnexpectedJsonContentType(const std::optional<std::string>& contentType) const;

  bool ThrowOnBadRequest() const noexcept { return throwOnBadRequest_; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  bool throwOnBadRequest_ = false;
};

}  // namespace furigana
