/*
 * Serves the POST conversion endpoint: it binds a JSON Input from the request body, runs the
 * handler and writes the Output back as JSON. Build turns each registered route into metadata and
 * a request delegate through the route's function pointers, then maps every method of the route
 * with the content types the endpoint accepts. The delegate's state (handler, output contract,
 * body resolver, logger) is made once per route, and making it freezes the shared JSON settings.
 * Per request, a failed binding answers with the status it set; otherwise the handler runs inline
 * for short texts or on the blocking pool, with a ClientWatch as its stop check. A stopped
 * conversion is logged and abandoned; any other result is written as JSON.
 */
#include "service/endpoint.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "http/charset_decoder.h"
#include "http/media_type.h"
#include "service/core.h"
#include "service/json_reader.h"
#include "service/json_writer.h"
#include "service/logging.h"

namespace furigana {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kJsonContentType = "application/json";
// Sent as the Content-Type of every answer WriteJsonResponseAsync writes, while kJsonContentType
// is what requests are matched against.
constexpr std::string_view kJsonResponseContentType = "application/json; charset=utf-8";
// Passed to the body resolver only to name the record and the parameter in the helper's
// binding-failure logs.
constexpr std::string_view kInputTypeName = "Input";
constexpr std::string_view kInputParameterName = "i";

// Text up to this many code units converts in well under a millisecond.
constexpr std::size_t kQuickConversionUnits = 512;

// A missing Text is never quick and so goes to the blocking path. With Core ready, 512 code units
// run inline and 513 leave the I/O thread; before the first successful initialisation every text
// leaves it.
bool IsQuickConversion(const Input& input) {
  return input.Text && input.Text->size() <= kQuickConversionUnits && Core::IsReady();
}

// A conversion asks before every line whether to stop, from whichever
// threads convert it; a look at the socket costs a system call, so it is
// taken at most this often, and never for a text converted within it.
constexpr auto kClientLookInterval = std::chrono::milliseconds(20);

// Whether the client of one request has gone, as its conversion asks.
class ClientWatch {
 public:
  // The first look is due one interval after construction, so a conversion that ends within 20 ms
  // never costs a socket check.
  explicit ClientWatch(http::HttpContext& context) : context_(context), nextLook_(Now() + kLookEvery) {}

  // Once the client is seen gone the answer stays true. Otherwise only the thread whose
  // compare-exchange moves the due time on asks the connection; every other caller answers false
  // at once.
  bool Gone() {
    if (gone_.load(std::memory_order_relaxed)) return true;
    const Clock::rep now = Now();
    Clock::rep due = nextLook_.load(std::memory_order_relaxed);
    // Of the threads that find a look due, the one that moves the next one on takes it.
    if (now < due || !nextLook_.compare_exchange_strong(due, now + kLookEvery, std::memory_order_relaxed)) {
      return false;
    }
    // A client still there leaves gone_ false, and the next look has already been pushed one
    // interval on. Example: due at 20 ms, two threads at 21 ms; one sets the due time to 41 ms and
    // looks, the other's exchange fails and it returns false.
    if (!context_.ClientGone()) return false;
    gone_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // The interval in raw clock ticks, so due times compare as plain counts inside the atomic.
  static constexpr Clock::rep kLookEvery = std::chrono::duration_cast<Clock::duration>(kClientLookInterval).count();

  // A raw count, since the atomic holds a tick count and not a time_point.
  static Clock::rep Now() { return Clock::now().time_since_epoch().count(); }

  // RequestHandler keeps the watch on its frame until the handler has returned, so this reference
  // does not outlive the request.
  http::HttpContext& context_;
  std::atomic<Clock::rep> nextLook_;
  std::atomic<bool> gone_{false};
};

// Builds no strings when there is no logger or info is off; a missing Text is logged as 0 units.
void LogAbandonedConversion(spdlog::logger* logger, const http::HttpRequest& request, const Input& input) {
  if (!logger || !logger->should_log(spdlog::level::info)) return;
  const std::string units = std::to_string(input.Text ? input.Text->size() : 0);
  const std::string message = "Connection id \"" + request.ConnectionId + "\", Request id \"" + request.RequestId +
                              "\": the client went away while its text of " + units +
                              " UTF-16 code units was converted; the conversion stopped and nothing was answered.";
  const LogProperty properties[] = {
      {"ConnectionId", request.ConnectionId}, {"RequestId", request.RequestId}, {"TextUnits", units}};
  LogEvent(*logger, spdlog::level::info, {}, message, properties);
}

// A function-local static, so the route can keep a pointer to it for the life of the process.
const std::vector<std::string>& PostMethods() {
  static const std::vector<std::string> methods = {"POST"};
  return methods;
}

}  // namespace

// Added at the front, so GetTypeInfo asks the most recently inserted resolver first.
void JsonOptions::InsertTypeInfoResolver(Resolver resolver) {
  ThrowIfReadOnly();
  resolvers_.insert(resolvers_.begin(), resolver);
}

void JsonOptions::SetNamesAsDeclared() {
  ThrowIfReadOnly();
  namesAsDeclared_ = true;
}

// Every setter calls this, so any change after MakeReadOnly throws logic_error.
void JsonOptions::ThrowIfReadOnly() const {
  if (readOnly_) throw std::logic_error("the JSON settings are frozen once the endpoint is built");
}

// Freezing needs at least one resolver and declared names; otherwise it throws and the settings
// stay writable. It runs once per route delegate, so repeated calls only re-check.
void JsonOptions::MakeReadOnly() {
  if (resolvers_.empty()) throw std::logic_error("the JSON settings have no source of type contracts");
  // The contracts hold the names as declared; no other naming is written.
  if (!namesAsDeclared_) throw std::logic_error("the JSON settings rename members, which the contracts cannot do");
  readOnly_ = true;
}

// Resolvers are asked in order and the first non-null contract wins; with none, logic_error names
// the type as the implementation spells it.
const JsonTypeInfo& JsonOptions::GetTypeInfo(const std::type_info& type) const {
  for (Resolver resolver : resolvers_) {
    if (const JsonTypeInfo* info = resolver(type)) return *info;
  }
  throw std::logic_error(std::string("no JSON contract for the type ") + type.name());
}

// Must run before Build, since MakeReadOnly refuses settings without a resolver or declared names.
void ConfigureJsonOptions(JsonOptions& options) {
  options.InsertTypeInfoResolver(static_cast<JsonOptions::Resolver>(&Metadata::GetTypeInfo));
  options.SetNamesAsDeclared();
}

// The returned reference points into routes_ and stays valid only until the next Add, which may
// reallocate.
RouteRegistration& EndpointRouteBuilder::Add(RouteRegistration route) {
  routes_.push_back(std::move(route));
  return routes_.back();
}

void EndpointRouteBuilder::Build(http::HttpServer& server, bool development) {
  for (auto& route : routes_) {
    // Each builder sits behind a unique_ptr kept in builders_ because populateMetadata returns the
    // builder's own Metadata and the delegate keeps a pointer to it; the address must survive
    // later reallocations.
    auto& builder = *builders_.emplace_back(std::make_unique<EndpointBuilder>());
    builder.ApplicationServices = &services_;
    FactoryOptions options{&services_, &builder, development};
    const EndpointMetadata& metadata = route.PopulateMetadata(options);
    RequestDelegateResult result = route.CreateRequestDelegate(route.Handler, options, &metadata);

    // The router's content-type gate comes from what the endpoint accepts.
    std::vector<std::string> accepted;
    // With Input read from the body this collects the single JSON type added in populateMetadata.
    for (const auto& accepts : result.Metadata->Accepts) {
      accepted.insert(accepted.end(), accepts.ContentTypes->begin(), accepts.ContentTypes->end());
    }
    // One mapping per method; MapPost0 routes list only POST.
    for (const auto& method : *route.Methods) server.Map(method, route.Pattern, result.Delegate, accepted);
  }
}

// Static so that the pointers stored in Accepts and Produces stay valid.
const std::vector<std::string>& GeneratedMetadataConstants::JsonContentTypes() {
  static const std::vector<std::string> types = {std::string(kJsonContentType)};
  return types;
}

RouteRegistration& GeneratedRouteBuilderExtensionsCore::MapPost0(EndpointRouteBuilder& endpoints, std::string pattern,
                                                                 ConvertHandler handler) {
  return endpoints.Add(RouteRegistration{std::move(pattern), std::move(handler), &PostMethods(), &populateMetadata,
                                         &createRequestDelegate});
}

// Services given in the options win over the builder's application services. Accepts is added only
// when Input does not come from a service; Produces always declares 200 with Output as JSON.
const EndpointMetadata& GeneratedRouteBuilderExtensionsCore::populateMetadata(FactoryOptions& options) {
  ServiceProvider* services = options.Services ? options.Services : options.Builder->ApplicationServices;
  EndpointMetadata& metadata = options.Builder->Metadata;
  bool inputIsService = services && services->IsService && services->IsService(typeid(Input));
  if (!inputIsService) {
    metadata.Accepts.push_back({&typeid(Input), false, &GeneratedMetadataConstants::JsonContentTypes()});
  }
  metadata.Produces.push_back({200, &typeid(Output), &GeneratedMetadataConstants::JsonContentTypes()});
  return metadata;
}

RequestDelegateResult GeneratedRouteBuilderExtensionsCore::createRequestDelegate(const ConvertHandler& handler,
                                                                                 FactoryOptions& options,
                                                                                 const EndpointMetadata* metadata) {
  // These checks throw while the endpoint is built, never while a request is served.
  if (!handler) throw std::invalid_argument("the endpoint's handler must be a function from Input to Output");
  ServiceProvider* services = options.Services ? options.Services : options.Builder->ApplicationServices;
  if (!services || !services->Loggers) throw std::logic_error("the service container has no logger factory");
  if (!services->Json) throw std::logic_error("the service container has no JSON settings");

  auto helper = std::make_shared<const LogOrThrowExceptionHelper>(services->Loggers, &options);
  JsonOptions& json = *services->Json;
  json.MakeReadOnly();
  auto state = std::make_shared<EndpointState>();
  state->Handler = handler;
  state->OutputContract = &json.GetTypeInfo(typeid(Output));
  state->ResolveBody = ResolveJsonBodyOrService(helper, std::string(kInputTypeName), std::string(kInputParameterName),
                                                json, services->IsService);
  state->Logger = services->Loggers->CreateLogger(std::string(kEndpointCategory));

  // Static, so the pointer returned when no metadata was passed stays valid.
  static const EndpointMetadata kNoMetadata;
  std::shared_ptr<const EndpointState> shared = state;
  // Each copy of the delegate shares the state, which lives while any copy does.
  return {[shared](http::HttpContext& context) { return RequestHandler(shared, context); },
          metadata ? metadata : &kNoMetadata};
}

awaitable<void> GeneratedRouteBuilderExtensionsCore::RequestHandler(std::shared_ptr<const EndpointState> state,
                                                                    http::HttpContext& context) {
  // allowEmpty is false, so a request without a body fails binding with 400. A failed binding has
  // already set its status and nothing more is written.
  BindingResult bound = co_await state->ResolveBody(context, false);
  if (!bound.Success) co_return;
  const Input& input = *bound.Value;
  // The handler stays a function of Input; the question whether the client is
  // still there travels beside it, to the thread that runs it.
  ClientWatch watch(context);
  // Captures the watch by reference; both paths below finish the handler before the watch leaves
  // scope, since RunBlocking is awaited.
  const StopCheck clientGone = [&watch] { return watch.Gone(); };
  Output output;
  // A flag because co_await is not allowed inside a catch handler, so the logging and abandoning
  // happen after it.
  bool stopped = false;
  try {
    if (IsQuickConversion(input)) {
      // A few lines on an open dictionary take less than handing them to
      // another thread and back.
      StopScope scope(clientGone);
      // Made and destroyed on this thread with no suspension between, as StopScope requires.
      output = state->Handler(input);
    } else {
      // Longer texts, and the first conversion that opens the dictionary,
      // block for a while: keep them off the I/O threads.
      output = co_await context.RunBlocking([&state, &input, &clientGone] {
        // Made on the blocking thread because Current is per thread; a scope on the I/O thread
        // would not be seen there.
        StopScope scope(clientGone);
        return state->Handler(input);
      });
    }
  } catch (const ConversionStopped&) {
    // Only ConversionStopped is caught; any other exception leaves the coroutine.
    stopped = true;
  }
  if (stopped) {
    // Nobody waits for the answer: no failure, nothing written.
    LogAbandonedConversion(state->Logger.get(), context.Request(), input);
    context.Abandon();
    co_return;
  }
  co_await WriteJsonResponseAsync(context, output, *state->OutputContract);
}

BodyResolver GeneratedRouteBuilderExtensionsCore::ResolveJsonBodyOrService(
    std::shared_ptr<const LogOrThrowExceptionHelper> helper, std::string typeName, std::string parameterName,
    const JsonOptions& options, const std::function<bool(const std::type_info&)>& isService) {
  if (isService && isService(typeid(Input))) {
    // The system registers no such service; a service-provided Input would
    // never look at the body.
    return [](http::HttpContext&, bool) -> awaitable<BindingResult> { co_return BindingResult{true, std::nullopt}; };
  }
  // The contract is looked up once here, not on each request.
  const JsonTypeInfo* contract = &options.GetTypeInfo(typeid(Input));
  return [helper, typeName, parameterName, contract](http::HttpContext& context,
                                                     bool allowEmpty) -> awaitable<BindingResult> {
    // isInferred is true, so a missing body is reported as ImplicitBodyNotProvided.
    return TryResolveBodyAsync(context, *helper, allowEmpty, typeName, parameterName, *contract, true);
  };
}

awaitable<BindingResult> GeneratedRouteBuilderExtensionsCore::TryResolveBodyAsync(
    http::HttpContext& context, const LogOrThrowExceptionHelper& helper, bool allowEmpty, std::string_view typeName,
    std::string_view parameterName, const JsonTypeInfo& contract, bool isInferred) {
  // The streaming reader builds an Input, the one record this endpoint binds.
  if (*contract.Type != typeid(Input)) throw std::logic_error("the body reader binds only Input");
  std::optional<Input> value;
  const http::HttpRequest& request = context.Request();
  // A request that cannot have a body leaves value empty and is treated as missing below.
  if (request.CanHaveBody()) {
    // A body whose media type is not within application/json, or which has no Content-Type, ends
    // with 415.
    if (!IsJsonMediaType(request.ContentMediaType)) {
      helper.UnexpectedJsonContentType(request.ContentType);
      context.StatusCode() = 415;
      co_return BindingResult{};
    }

    // An unknown charset is no binding failure: it ends the request with 500.
    std::unique_ptr<http::CharsetDecoder> decoder = http::CharsetDecoder::ForMediaType(request.ContentMediaType);
    InputJsonReader reader;
    std::string decoded;
    try {
      co_await context.ReadBodyAsync([&](std::string_view piece) {
        // The buffer is reused and cleared first, so the reader gets only this piece's decoded
        // text.
        decoded.clear();
        decoder->Decode(piece, decoded);
        reader.Write(decoded);
      });
      decoded.clear();
      // Hands over whatever the decoder still holds, such as a character split across two pieces.
      decoder->Finish(decoded);
      reader.Write(decoded);
      // A body that is not a complete Input throws JsonException and ends with 400 below.
      value = reader.Finish();
    } catch (const http::BadHttpRequestException& e) {
      // The server's own refusal (413, 408, 400) keeps its status.
      helper.RequestBodyIOException(e);
      context.StatusCode() = e.StatusCode();
      co_return BindingResult{};
    } catch (const http::HttpIoException& e) {
      helper.RequestBodyIOException(e);
      context.StatusCode() = 400;
      co_return BindingResult{};
    } catch (const JsonException& e) {
      helper.InvalidJsonRequestBody(typeName, parameterName, e);
      context.StatusCode() = 400;
      co_return BindingResult{};
    }
  }

  // Reached also when the request could have no body; with allowEmpty true this would bind
  // successfully with no value.
  if (!value && !allowEmpty) {
    if (isInferred) {
      helper.ImplicitBodyNotProvided(parameterName);
    } else {
      helper.RequiredParameterNotProvided(typeName, parameterName, "body");
    }
    context.StatusCode() = 400;
    co_return BindingResult{};
  }
  co_return BindingResult{true, std::move(value)};
}

awaitable<void> GeneratedRouteBuilderExtensionsCore::WriteJsonResponseAsync(http::HttpContext& context,
                                                                            const Output& value,
                                                                            const JsonTypeInfo& contract) {
  // The handler returns exactly an Output, so the declared contract always serves.
  if (!ShouldUseWith(contract, &typeid(value))) {
    throw std::logic_error("the answer's type has no JSON contract of its own");
  }
  // The header is set before any of the body is written.
  context.SetHeader("Content-Type", std::string(kJsonResponseContentType));
  WriteRecordJson(contract, &value, context.Body());
  co_return;
}

bool GeneratedRouteBuilderExtensionsCore::ShouldUseWith(const JsonTypeInfo& contract,
                                                        const std::type_info* runtimeType) {
  // With HasKnownPolymorphism returning true, this returns true for every contract.
  return runtimeType == nullptr || *runtimeType == *contract.Type || HasKnownPolymorphism(contract);
}

bool GeneratedRouteBuilderExtensionsCore::HasKnownPolymorphism(const JsonTypeInfo& contract) {
  // The records are final value types and declare no derived types.
  (void)contract;
  return true;
}

bool IsJsonMediaType(const std::optional<http::MediaType>& media) {
  // Parsed once, on first use.
  static const http::MediaType json = *http::ParseMediaType(kJsonContentType);
  return media && http::MediaTypeWithin(*media, json);
}

}  // namespace furigana
