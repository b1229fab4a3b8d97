#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixtures.h"
#include "service/configuration.h"
#include "service/core.h"
#include "service/endpoint.h"
#include "service/json_reader.h"
#include "service/logging.h"

namespace furigana {
namespace {

using test_support::EnvironmentBlock;
using test_support::ScratchDirectory;
using ::testing::HasSubstr;

struct Host {
  explicit Host(std::vector<std::string> variables) {
    ScratchDirectory root;
    EnvironmentBlock environment(std::move(variables));
    configuration = Configuration::Load(root.Path(), environment.Get());
    sink = std::make_shared<CaptureSink>();
    loggers = std::make_unique<LoggerFactory>(*configuration, LoggerFactory::Options{sink});
  }
  std::optional<Configuration> configuration;
  std::shared_ptr<CaptureSink> sink;
  std::unique_ptr<LoggerFactory> loggers;
};

const std::vector<std::string> kDebugBinding = {"Logging__LogLevel__Zuvky.Endpoint.Binding=Debug"};

TEST(BindingEventsTest, LogsEachFailureAsItsDebugEvent) {
  Host host(kDebugBinding);
  LogOrThrowExceptionHelper helper(host.loggers.get(), nullptr);
  helper.RequestBodyIOException(std::runtime_error("connection reset"));
  helper.InvalidJsonRequestBody("Input", "i", JsonException("unexpected end of input", 8));
  helper.RequiredParameterNotProvided("Input", "i", "body");
  helper.ImplicitBodyNotProvided("i");
  helper.UnexpectedJsonContentType(std::nullopt);
  helper.UnexpectedJsonContentType(std::string("text/plain"));

  const auto entries = host.sink->Entries();
  ASSERT_EQ(entries.size(), 6u);
  struct Expected {
    int id;
    std::string name;
    std::string message;
    std::vector<std::pair<std::string, std::string>> properties;
    bool hasError;
  };
  const std::vector<Expected> expected = {
      {1, "RequestBodyIOException", "Reading the request body failed with an IOException.", {}, true},
      {2, "InvalidJsonRequestBody", "Failed to read parameter \"Input i\" from the request body as JSON.",
       {{"ParameterType", "Input"}, {"ParameterName", "i"}}, true},
      {4, "RequiredParameterNotProvided", "Required parameter \"Input i\" was not provided from body.",
       {{"ParameterType", "Input"}, {"ParameterName", "i"}, {"Source", "body"}}, false},
      {5, "ImplicitBodyNotProvided",
       "Implicit body inferred for parameter \"i\" but no body was provided. Did you mean to use a Service instead?",
       {{"ParameterName", "i"}}, false},
      {6, "UnexpectedContentType", "Expected a supported JSON media type but got \"(none)\".",
       {{"ContentType", "(none)"}}, false},
      {6, "UnexpectedContentType", "Expected a supported JSON media type but got \"text/plain\".",
       {{"ContentType", "text/plain"}}, false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].Level, spdlog::level::debug);
    EXPECT_EQ(entries[i].Category, "Zuvky.Endpoint.Binding");
    EXPECT_EQ(entries[i].Event.Id, expected[i].id);
    EXPECT_EQ(entries[i].Event.Name, expected[i].name);
    EXPECT_EQ(entries[i].Message, expected[i].message);
    EXPECT_EQ(entries[i].Properties, expected[i].properties);
    EXPECT_EQ(entries[i].Error.has_value(), expected[i].hasError);
  }
}

TEST(BindingEventsTest, StaySilentAtTheDefaultLevel) {
  Host host({});
  LogOrThrowExceptionHelper helper(host.loggers.get(), nullptr);
  helper.ImplicitBodyNotProvided("i");
  helper.UnexpectedJsonContentType(std::nullopt);
  EXPECT_TRUE(host.sink->Entries().empty());
}

TEST(BindingEventsTest, RaiseBadRequestsInDevelopmentExceptForFailedReads) {
  Host host(kDebugBinding);
  FactoryOptions options;
  options.ThrowOnBadRequest = true;
  LogOrThrowExceptionHelper helper(host.loggers.get(), &options);

  auto statusAndMessage = [](auto&& raise) -> std::pair<int, std::string> {
    try {
      raise();
    } catch (const http::BadHttpRequestException& e) {
      return {e.StatusCode(), e.what()};
    }
    return {0, "nothing raised"};
  };
  EXPECT_EQ(statusAndMessage([&] { helper.UnexpectedJsonContentType(std::nullopt); }),
            std::make_pair(415, std::string("Expected a supported JSON media type but got \"\".")));
  EXPECT_EQ(statusAndMessage([&] { helper.ImplicitBodyNotProvided("i"); }),
            std::make_pair(400, std::string("Implicit body inferred for parameter \"i\" but no body was provided. "
                                            "Did you mean to use a Service instead?")));
  try {
    helper.InvalidJsonRequestBody("Input", "i", JsonException("unexpected end of input", 8));
    FAIL() << "nothing raised";
  } catch (const BindingBadRequestException& e) {
    EXPECT_EQ(e.StatusCode(), 400);
    EXPECT_STREQ(e.what(), "Failed to read parameter \"Input i\" from the request body as JSON.");
    try {
      std::rethrow_exception(e.InnerError());
    } catch (const std::exception& inner) {
      EXPECT_THAT(inner.what(), HasSubstr("unexpected end of input"));
    }
  }
  // A failed read is only logged, in every environment.
  EXPECT_NO_THROW(helper.RequestBodyIOException(std::runtime_error("connection reset")));
  const auto entries = host.sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Event.Id, 1);
}

TEST(EndpointRegistrationTest, MetadataAcceptsInputAndProducesOutputAsJson) {
  Host host({});
  JsonOptions json;
  ConfigureJsonOptions(json);
  ServiceProvider services{host.loggers.get(), &json, [](const std::type_info&) { return false; }};
  EndpointRouteBuilder routes(services);
  RouteRegistration& route = GeneratedRouteBuilderExtensionsCore::MapPost0(routes, "convert", &HandleConvert);
  EXPECT_EQ(route.Pattern, "convert");
  EXPECT_EQ(*route.Methods, std::vector<std::string>{"POST"});

  EndpointBuilder builder;
  builder.ApplicationServices = &services;
  FactoryOptions options{nullptr, &builder, false};
  const EndpointMetadata& metadata = route.PopulateMetadata(options);
  ASSERT_EQ(metadata.Accepts.size(), 1u);
  EXPECT_EQ(*metadata.Accepts[0].RequestType, typeid(Input));
  EXPECT_FALSE(metadata.Accepts[0].IsOptional);
  EXPECT_EQ(*metadata.Accepts[0].ContentTypes, std::vector<std::string>{"application/json"});
  ASSERT_EQ(metadata.Produces.size(), 1u);
  EXPECT_EQ(metadata.Produces[0].StatusCode, 200);
  EXPECT_EQ(*metadata.Produces[0].Type, typeid(Output));
  // Both entries share the one content-type list.
  EXPECT_EQ(metadata.Accepts[0].ContentTypes, metadata.Produces[0].ContentTypes);

  RequestDelegateResult result = route.CreateRequestDelegate(route.Handler, options, &metadata);
  EXPECT_TRUE(result.Delegate);
  EXPECT_EQ(result.Metadata, &metadata);
  // Building the endpoint froze the settings.
  EXPECT_TRUE(json.IsReadOnly());
  EXPECT_THROW(ConfigureJsonOptions(json), std::logic_error);
}

TEST(EndpointRegistrationTest, RefusesABuildWithoutWhatItNeeds) {
  Host host({});
  EndpointBuilder builder;
  FactoryOptions options{nullptr, &builder, false};

  JsonOptions bare;  // no source of contracts
  ServiceProvider withoutContracts{host.loggers.get(), &bare, nullptr};
  builder.ApplicationServices = &withoutContracts;
  EXPECT_THROW(GeneratedRouteBuilderExtensionsCore::createRequestDelegate(&HandleConvert, options, nullptr),
               std::logic_error);

  JsonOptions json;
  ConfigureJsonOptions(json);
  ServiceProvider withoutLoggers{nullptr, &json, nullptr};
  builder.ApplicationServices = &withoutLoggers;
  EXPECT_THROW(GeneratedRouteBuilderExtensionsCore::createRequestDelegate(&HandleConvert, options, nullptr),
               std::logic_error);

  ServiceProvider complete{host.loggers.get(), &json, nullptr};
  builder.ApplicationServices = &complete;
  EXPECT_THROW(GeneratedRouteBuilderExtensionsCore::createRequestDelegate(ConvertHandler(), options, nullptr),
               std::invalid_argument);
  // No metadata result from the host: an empty list.
  RequestDelegateResult result = GeneratedRouteBuilderExtensionsCore::createRequestDelegate(&HandleConvert, options, nullptr);
  EXPECT_TRUE(result.Metadata->Accepts.empty());
}

TEST(EndpointTest, JsonMediaTypes) {
  for (const char* accepted : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                               "application/ld+json", "application/vnd.api+JSON;x=1"}) {
    EXPECT_TRUE(IsJsonMediaType(http::ParseMediaType(accepted))) << accepted;
  }
  for (const char* refused : {"text/json", "text/plain", "application/jsonx", "application/json+xml", "*/*", "",
                              "application", "application/x-www-form-urlencoded"}) {
    EXPECT_FALSE(IsJsonMediaType(http::ParseMediaType(refused))) << refused;
  }
  EXPECT_FALSE(IsJsonMediaType(std::nullopt));
}

}  // namespace
}  // namespace furigana
