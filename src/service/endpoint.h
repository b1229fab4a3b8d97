#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "http/media_type.h"
#include "http/server.h"
#include "service/binding_events.h"
#include "service/json_records.h"

namespace spdlog {
class logger;
}

namespace furigana {

class LoggerFactory;

// The one set of JSON settings under which the service reads and writes its
// bodies. Configured once at start-up, frozen when the endpoint is built.
class JsonOptions {
 public:
  using Resolver = const JsonTypeInfo* (*)(const std::type_info&);

  // Puts a source of type contracts ahead of the others.
  void InsertTypeInfoResolver(Resolver resolver);
  // Names are written and matched as declared, not in the web's camel case.
  void SetNamesAsDeclared();

  // Freezes the settings; refuses settings without a source of contracts.
  void MakeReadOnly();
  bool IsReadOnly() const noexcept { return readOnly_; }
  // The contract of type from the first source that has one; throws when none knows the type.
  const JsonTypeInfo& GetTypeInfo(const std::type_info& type) const;

 private:
  void ThrowIfReadOnly() const;

  std::vector<Resolver> resolvers_;
  bool namesAsDeclared_ = false;
  bool readOnly_ = false;
};

// Installs the system's contracts ahead of any others and turns off renaming.
void ConfigureJsonOptions(JsonOptions& options);

// What the host's container offers the endpoint.
struct ServiceProvider {
  LoggerFactory* Loggers = nullptr;
  JsonOptions* Json = nullptr;
  // Whether a type is a registered service; absent when the container cannot say.
  std::function<bool(const std::type_info&)> IsService;
};

// Metadata entries that the router reads.
struct AcceptsMetadata {
  const std::type_info* RequestType;
  bool IsOptional;
  const std::vector<std::string>* ContentTypes;
};
struct ProducesResponseTypeMetadata {
  int StatusCode;
  const std::type_info* Type;
  const std::vector<std::string>* ContentTypes;
};
struct EndpointMetadata {
  std::vector<AcceptsMetadata> Accepts;
  std::vector<ProducesResponseTypeMetadata> Produces;
};

struct EndpointBuilder {
  EndpointMetadata Metadata;
  ServiceProvider* ApplicationServices = nullptr;
};

// What the host hands to both callbacks of a route when it builds it.
struct FactoryOptions {
  ServiceProvider* Services = nullptr;
  EndpointBuilder* Builder = nullptr;
  bool ThrowOnBadRequest = false;
};

using ConvertHandler = std::function<Output(const Input&)>;

// Binding result: success and the bound value.
struct BindingResult {
  bool Success = false;
  std::optional<Input> Value;
};
using BodyResolver = std::function<boost::asio::awaitable<BindingResult>(http::HttpContext&, bool)>;

// What the endpoint builds once and every request reads.
struct EndpointState {
  ConvertHandler Handler;
  BodyResolver ResolveBody;
  const JsonTypeInfo* OutputContract = nullptr;
  // Where a conversion given up for a client that went away is logged.
  std::shared_ptr<spdlog::logger> Logger;
};

struct RequestDelegateResult {
  http::RequestDelegate Delegate;
  const EndpointMetadata* Metadata;
};

// A route as registered, built when the host builds its endpoints.
struct RouteRegistration {
  std::string Pattern;
  ConvertHandler Handler;
  const std::vector<std::string>* Methods;
  std::function<const EndpointMetadata&(FactoryOptions&)> PopulateMetadata;
  std::function<RequestDelegateResult(const ConvertHandler&, FactoryOptions&, const EndpointMetadata*)>
      CreateRequestDelegate;
};

// The application's route table: routes are registered at start-up and built
// into the server once, before it starts.
class EndpointRouteBuilder {
 public:
  explicit EndpointRouteBuilder(ServiceProvider& services) : services_(services) {}
  RouteRegistration& Add(RouteRegistration route);
  // Runs each route's metadata step and delegate factory and maps the result.
  void Build(http::HttpServer& server, bool development);
  ServiceProvider& Services() { return services_; }

 private:
  ServiceProvider& services_;
  std::vector<RouteRegistration> routes_;
  std::vector<std::unique_ptr<EndpointBuilder>> builders_;
};

// Content types shared by the endpoint's metadata.
struct GeneratedMetadataConstants {
  static const std::vector<std::string>& JsonContentTypes();
};

// The conversion endpoint: registration, binding and answer.
struct GeneratedRouteBuilderExtensionsCore {
  static RouteRegistration& MapPost0(EndpointRouteBuilder& endpoints, std::string pattern, ConvertHandler handler);

  static const EndpointMetadata& populateMetadata(FactoryOptions& options);
  static RequestDelegateResult createRequestDelegate(const ConvertHandler& handler, FactoryOptions& options,
                                                     const EndpointMetadata* metadata);

  static boost::asio::awaitable<void> RequestHandler(std::shared_ptr<const EndpointState> state,
                                                     http::HttpContext& context);
  static BodyResolver ResolveJsonBodyOrService(std::shared_ptr<const LogOrThrowExceptionHelper> helper,
                                               std::string typeName, std::string parameterName,
                                               const JsonOptions& options,
                                               const std::function<bool(const std::type_info&)>& isService);
  static boost::asio::awaitable<BindingResult> TryResolveBodyAsync(http::HttpContext& context,
                                                                   const LogOrThrowExceptionHelper& helper,
                                                                   bool allowEmpty, std::string_view typeName,
                                                                   std::string_view parameterName,
                                                                   const JsonTypeInfo& contract, bool isInferred);
  static boost::asio::awaitable<void> WriteJsonResponseAsync(http::HttpContext& context, const Output& value,
                                                             const JsonTypeInfo& contract);
  static bool ShouldUseWith(const JsonTypeInfo& contract, const std::type_info* runtimeType);
  static bool HasKnownPolymorphism(const JsonTypeInfo& contract);
};

// True when a request's media type is a JSON one: application/json or a
// subtype with the suffix +json, any parameters. None (no Content-Type, or
// one that does not parse) is not.
bool IsJsonMediaType(const std::optional<http::MediaType>& media);

}  // namespace furigana
