/*
 * Turns request-binding failures into either Debug log events or bad-request exceptions. A table
 * of eight BindingEvent entries, built on first use, cuts each message template into literal and
 * placeholder pieces once. Log then splices the call's values between the literals and records
 * each value as a property named by its placeholder. Every report except the failed body read
 * checks the throw flag first, so in throw mode nothing is logged. Without a logger, reports are
 * not logged at all.
 */
#include "service/binding_events.h"

#include <spdlog/spdlog.h>

#include <array>
#include <vector>

#include "service/endpoint.h"
#include "service/logging.h"

namespace furigana {
namespace {

// One binding event: its id, name and message template, whose placeholders
// are filled in order. The template is cut into pieces once, when the events
// are first used.
class BindingEvent {
 public:
  // The pieces are views into messageTemplate, so the template must outlive the event; the ones in
  // Event are string literals. literals_ ends one longer than placeholders_: "got
  // \"{ContentType}\"." gives the literals "got \"" and "\"." around the placeholder
  // "ContentType".
  BindingEvent(int id, std::string_view name, std::string_view messageTemplate) : id_(id), name_(name) {
    std::size_t start = 0;
    for (std::size_t open; (open = messageTemplate.find('{', start)) != std::string_view::npos;) {
      std::size_t close = messageTemplate.find('}', open);
      literals_.push_back(messageTemplate.substr(start, open - start));
      placeholders_.push_back(messageTemplate.substr(open + 1, close - open - 1));
      start = close + 1;
    }
    literals_.push_back(messageTemplate.substr(start));
  }

  void Log(spdlog::logger& logger, std::initializer_list<std::string_view> values,
           const std::exception* error = nullptr) const {
    // Returns before any string is built when Debug is off, so a disabled event costs one level
    // check.
    if (!logger.should_log(spdlog::level::debug)) return;
    std::string message(literals_[0]);
    std::vector<LogProperty> properties;
    auto value = values.begin();
    // Values fill placeholders in order. A missing value leaves its placeholder empty, and extra
    // values are ignored, since the loop runs over placeholders_ only.
    for (std::size_t i = 0; i < placeholders_.size(); ++i, ++value) {
      std::string_view text = value != values.end() ? *value : std::string_view();
      message += text;
      message += literals_[i + 1];
      properties.push_back({placeholders_[i], std::string(text)});
    }
    LogEvent(logger, spdlog::level::debug, {id_, name_}, message, properties, error);
  }

 private:
  int id_;
  std::string_view name_;
  std::vector<std::string_view> literals_;
  std::vector<std::string_view> placeholders_;
};

// These are positions in the array that Event builds, and each event's id is its position plus
// one, so the entries must keep this order.
enum EventIndex {
  kRequestBodyIOException,
  kInvalidJsonRequestBody,
  kParameterBindingFailed,
  kRequiredParameterNotProvided,
  kImplicitBodyNotProvided,
  kUnexpectedContentType,
  kUnexpectedNonFormContentType,
  kInvalidFormRequestBody,
};

const BindingEvent& Event(EventIndex index) {
  // Made once, on first use, even when first uses race.
  static const std::array<BindingEvent, 8> events = {
      BindingEvent(1, "RequestBodyIOException", "Reading the request body failed with an IOException."),
      BindingEvent(2, "InvalidJsonRequestBody",
                   "Failed to read parameter \"{ParameterType} {ParameterName}\" from the request body as JSON."),
      BindingEvent(3, "ParameterBindingFailed",
                   "Failed to bind parameter \"{ParameterType} {ParameterName}\" from \"{SourceValue}\"."),
      BindingEvent(4, "RequiredParameterNotProvided",
                   "Required parameter \"{ParameterType} {ParameterName}\" was not provided from {Source}."),
      BindingEvent(5, "ImplicitBodyNotProvided",
                   "Implicit body inferred for parameter \"{ParameterName}\" but no body was provided. Did you mean "
                   "to use a Service instead?"),
      BindingEvent(6, "UnexpectedContentType", "Expected a supported JSON media type but got \"{ContentType}\"."),
      BindingEvent(7, "UnexpectedNonFormContentType",
                   "Expected a supported form media type but got \"{ContentType}\"."),
      BindingEvent(8, "InvalidFormRequestBody",
                   "Failed to read parameter \"{ParameterType} {ParameterName}\" from the request body as form."),
  };
  return events[index];
}

// Joins type and name with one space; the quote marks around them come from the callers' messages.
std::string Quoted(std::string_view a, std::string_view b) { return std::string(a) + " " + std::string(b); }

}  // namespace

std::string_view BindingLogCategory() { return kEndpointBindingCategory; }

// A null factory leaves no logger, so reports are never logged; null options leave throwing off.
LogOrThrowExceptionHelper::LogOrThrowExceptionHelper(LoggerFactory* loggerFactory, const FactoryOptions* options)
    : logger_(loggerFactory ? loggerFactory->CreateLogger(std::string(BindingLogCategory())) : nullptr),
      throwOnBadRequest_(options && options->ThrowOnBadRequest) {}

void LogOrThrowExceptionHelper::RequestBodyIOException(const std::exception& error) const {
  // Logged only, whatever the throw flag. The event has no placeholders, and the error goes with
  // it.
  if (logger_) Event(kRequestBodyIOException).Log(*logger_, {}, &error);
}

void LogOrThrowExceptionHelper::InvalidJsonRequestBody(std::string_view parameterTypeName,
                                                       std::string_view parameterName,
                                                       const std::exception& jsonError) const {
  // Throwing comes first, so in throw mode the event is not also logged. The thrown message is the
  // event's text with its values filled in.
  if (throwOnBadRequest_) {
    // Only the text of jsonError is kept, inside a new std::runtime_error, because the reference
    // gives no way to copy its full type.
    throw BindingBadRequestException(400,
                                     "Failed to read parameter \"" + Quoted(parameterTypeName, parameterName) +
                                         "\" from the request body as JSON.",
                                     std::make_exception_ptr(std::runtime_error(jsonError.what())));
  }
  if (logger_) Event(kInvalidJsonRequestBody).Log(*logger_, {parameterTypeName, parameterName}, &jsonError);
}

void LogOrThrowExceptionHelper::RequiredParameterNotProvided(std::string_view parameterTypeName,
                                                             std::string_view parameterName,
                                                             std::string_view source) const {
  if (throwOnBadRequest_) {
    throw BindingBadRequestException(400, "Required parameter \"" + Quoted(parameterTypeName, parameterName) +
                                              "\" was not provided from " + std::string(source) + ".");
  }
  if (logger_) Event(kRequiredParameterNotProvided).Log(*logger_, {parameterTypeName, parameterName, source});
}

void LogOrThrowExceptionHelper::ImplicitBodyNotProvided(std::string_view parameterName) const {
  if (throwOnBadRequest_) {
    throw BindingBadRequestException(400, "Implicit body inferred for parameter \"" + std::string(parameterName) +
                                              "\" but no body was provided. Did you mean to use a Service instead?");
  }
  if (logger_) Event(kImplicitBodyNotProvided).Log(*logger_, {parameterName});
}

void LogOrThrowExceptionHelper::UnexpectedJsonContentType(const std::optional<std::string>& contentType) const {
  if (throwOnBadRequest_) {
    // An absent content type shows as empty quotes in the thrown 415 message, but as "(none)" in
    // the logged event.
    throw BindingBadRequestException(415, "Expected a supported JSON media type but got \"" +
                                              contentType.value_or("") + "\".");
  }
  if (logger_) Event(kUnexpectedContentType).Log(*logger_, {contentType ? *contentType : std::string("(none)")});
}

}  // namespace furigana
