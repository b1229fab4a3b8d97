/*
 * Tests how a JSON request body is bound to the Input record on the convert endpoint. It covers
 * the debug events that LogOrThrowExceptionHelper logs or raises for each binding failure, the
 * metadata and delegate built when the POST route is mapped, the JSON media-type check, and
 * TryResolveBodyAsync driven over a fake body source. Each test builds a Host whose configuration
 * sees only the variables it passes, so the level of the binding category is chosen per test.
 * Tests then read back what the capture sink recorded. TryResolveBodyTest runs the coroutine to
 * completion on its own io_context and rethrows whatever escaped it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host_fixtures.h"
#include "http/charset_decoder.h"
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

// The scratch root and the environment block exist only while the constructor runs, and the
// configuration is loaded while they do; loggers then write to the capture sink that tests read
// through Entries().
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

// Raises only the binding category to Debug; a Host built with no variables keeps the default
// level, under which StaySilentAtTheDefaultLevel expects no entries at all.
const std::vector<std::string> kDebugBinding = {"Logging__LogLevel__Zuvky.Endpoint.Binding=Debug"};

// Expects one debug entry per helper call, in call order. Both content-type calls log event 6, a
// missing type shown as "(none)", and only the two calls that carry an exception attach an error
// to their entry.
TEST(BindingEventsTest, LogsEachFailureAsItsDebugEvent) {
  Host host(kDebugBinding);
  // With no FactoryOptions the helper raises nothing, so every failure below ends up only as a log
  // entry.
  LogOrThrowExceptionHelper helper(host.loggers.get(), nullptr);
  helper.RequestBodyIOException(std::runtime_error("connection reset"));
  helper.InvalidJsonRequestBody("Input", "i", JsonException("unexpected end of input", 8));
  helper.RequiredParameterNotProvided("Input", "i", "body");
  helper.ImplicitBodyNotProvided("i");
  helper.UnexpectedJsonContentType(std::nullopt);
  helper.UnexpectedJsonContentType(std::string("text/plain"));

  const auto entries = host.sink->Entries();
  // ASSERT rather than EXPECT, so the loop below never indexes past the recorded entries.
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

// At the default level the debug events are filtered out, so neither call reaches the sink.
TEST(BindingEventsTest, StaySilentAtTheDefaultLevel) {
  Host host({});
  LogOrThrowExceptionHelper helper(host.loggers.get(), nullptr);
  helper.ImplicitBodyNotProvided("i");
  helper.UnexpectedJsonContentType(std::nullopt);
  EXPECT_TRUE(host.sink->Entries().empty());
}

// With ThrowOnBadRequest set, the helper throws instead of logging. The raised message for a
// missing Content-Type has empty quotes, where the logged one says "(none)". Invalid JSON raises
// BindingBadRequestException carrying the JsonException as its inner error, while a failed read is
// still only logged.
TEST(BindingEventsTest, RaiseBadRequestsInDevelopmentExceptForFailedReads) {
  Host host(kDebugBinding);
  FactoryOptions options;
  options.ThrowOnBadRequest = true;
  LogOrThrowExceptionHelper helper(host.loggers.get(), &options);

  // Turns one helper call into (status, message), or (0, "nothing raised") when it returns
  // normally, so each case is a single comparison.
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
  // Caught apart from the lambda because the inner error has to be rethrown and inspected, which
  // needs the BindingBadRequestException type.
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
  // Exactly one entry: the three raising calls logged nothing, only the failed read logged its
  // event 1.
  const auto entries = host.sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Event.Id, 1);
}

// MapPost0 registers the handler at "convert" for POST alone. PopulateMetadata records one
// required Accepts entry for Input as application/json and one 200 Produces entry for Output.
// CreateRequestDelegate returns a delegate pointing at that same metadata and leaves the
// JsonOptions read-only, so configuring them again throws logic_error.
TEST(EndpointRegistrationTest, MetadataAcceptsInputAndProducesOutputAsJson) {
  Host host({});
  JsonOptions json;
  ConfigureJsonOptions(json);
  // The third member is a predicate over types that answers false for every type.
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

// createRequestDelegate throws logic_error when the JsonOptions were never configured and when the
// logger factory is null, and invalid_argument for a default-constructed ConvertHandler. With
// everything present and a null metadata result, it returns empty metadata.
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

// A request body as a test hands it over: its pieces, then the failure that
// the server would raise, if any.
class FakeBodySource final : public http::HttpBodySource {
 public:
  // The pieces go to the sink in order, and the failure, if any, is thrown only after the last
  // one, as when a server gives up partway through a body.
  FakeBodySource(std::vector<std::string> pieces, std::exception_ptr failure)
      : pieces_(std::move(pieces)), failure_(std::move(failure)) {}

  boost::asio::awaitable<void> ReadBodyAsync(std::function<void(std::string_view)> sink) override {
    // Counted on entry, so a read that fails still counts; tests use Reads() to tell whether
    // binding touched the body.
    ++reads_;
    for (const std::string& piece : pieces_) sink(piece);
    if (failure_) std::rethrow_exception(failure_);
    co_return;
  }
  bool ClientGone() const override { return false; }

  int Reads() const { return reads_; }

 private:
  std::vector<std::string> pieces_;
  std::exception_ptr failure_;
  int reads_ = 0;
};

// A POST whose body, when it has one, comes in `pieces` under the given Content-Type.
http::HttpRequest Post(const std::optional<std::string>& contentType, const std::vector<std::string>& pieces) {
  http::HttpRequest request;
  request.Method = "POST";
  request.Target = request.Path = "/convert";
  // ContentLength is the sum of the piece sizes, so a request with no pieces has length 0, which
  // is the "no body at all" case.
  std::uint64_t length = 0;
  for (const std::string& piece : pieces) length += piece.size();
  request.ContentLength = length;
  request.ContentType = contentType;
  // ContentMediaType is parsed only when a Content-Type is given; otherwise it is left as the
  // default-constructed HttpRequest has it.
  if (contentType) request.ContentMediaType = http::ParseMediaType(*contentType);
  return request;
}

// The text's UTF-16 units as this machine holds them: little endian.
std::string Utf16LittleEndian(std::u16string_view text) {
  // The bytes are copied as they sit in memory, so the result is little endian only on a
  // little-endian host; the build fails elsewhere instead.
  static_assert(std::endian::native == std::endian::little);
  // Two bytes per unit, e.g. u"{}" becomes 4 bytes.
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

// TryResolveBodyAsync over a fake body source, as the endpoint calls it, with
// the binding events captured.
class TryResolveBodyTest : public ::testing::Test {
 protected:
  // What a client sends: a Content-Type, the body's pieces, and the failure the server meets after them.
  struct Sent {
    std::optional<std::string> ContentType;
    std::vector<std::string> Pieces;
    std::exception_ptr Failure = nullptr;
  };
  // Status is the context's status code after binding, and BodyReads is how many times the fake
  // source was asked for the body.
  struct Resolved {
    BindingResult Result;
    int Status;
    int BodyReads;
  };

  // Each call builds a fresh body source and context, but all share host_, so events pile up
  // across calls within one test. Passing development as true makes the helper raise instead of
  // only logging.
  Resolved Resolve(const Sent& sent, bool development = false) {
    FakeBodySource body(sent.Pieces, sent.Failure);
    http::HttpContext context(Post(sent.ContentType, sent.Pieces), body, workers_.get_executor());
    const LogOrThrowExceptionHelper helper(host_.loggers->CreateLogger("Zuvky.Endpoint.Binding"), development);

    boost::asio::io_context io;
    std::optional<BindingResult> result;
    std::exception_ptr raised;
    // The coroutine runs on a local io_context, while the context was given the one-thread pool's
    // executor.
    boost::asio::co_spawn(io,
                          GeneratedRouteBuilderExtensionsCore::TryResolveBodyAsync(context, helper, false, "Input", "i",
                                                                                   Metadata::kInput, true),
                          [&](std::exception_ptr e, BindingResult bound) {
                            raised = e;
                            result = std::move(bound);
                          });
    io.run();
    // Rethrown so that tests can catch or EXPECT_THROW what the coroutine let through.
    if (raised) std::rethrow_exception(raised);
    return {std::move(*result), context.StatusCode(), body.Reads()};
  }

  std::vector<LogEntry> Events() { return host_.sink->Entries(); }

  Host host_{kDebugBinding};
  boost::asio::thread_pool workers_{1};
};

// `{"Text":"` is 9 bytes and 遙 takes bytes 9 to 11, so the cut at 10 falls after its first byte.
// Every variant must bind Text as 遙か, Lyric as false and Prefix at its default of true. The status
// must stay 200 and no event may be logged.
TEST_F(TryResolveBodyTest, BindsAJsonBodyHoweverItIsCutAndEncoded) {
  // A u8 literal is char8_t in C++20, so its pointer is reinterpreted as char to build a
  // std::string.
  const std::string json = reinterpret_cast<const char*>(u8"{\"Text\":\"遙か\",\"lyric\":false}");
  const std::vector<std::pair<std::string, Sent>> cases = {
      {"whole", {"application/json", {json}}},
      {"cut inside a character", {"Application/JSON; charset=utf-8", {json.substr(0, 10), json.substr(10)}}},
      {"+json subtype", {"application/ld+json", {json}}},
      {"UTF-16", {"application/json; charset=utf-16", {Utf16LittleEndian(u"{\"Text\":\"遙か\",\"lyric\":false}")}}},
  };
  for (const auto& [name, sent] : cases) {
    SCOPED_TRACE(name);
    const Resolved resolved = Resolve(sent);
    ASSERT_TRUE(resolved.Result.Success);
    ASSERT_TRUE(resolved.Result.Value);
    EXPECT_EQ(resolved.Result.Value->Text, std::u16string(u"遙か"));
    EXPECT_FALSE(resolved.Result.Value->Lyric);
    EXPECT_TRUE(resolved.Result.Value->Prefix);
    EXPECT_EQ(resolved.Status, 200);
  }
  EXPECT_TRUE(Events().empty());
}

// A missing or unparseable Content-Type gives 415 with event 6 before the body is read, and no
// pieces give 400 with event 5 unread. A null body split as "nu","ll" is read first, then fails
// with event 5, and malformed JSON logs event 2. Server failures keep their own 413 or 408, an I/O
// failure becomes 400, and all three log event 1 with no properties.
TEST_F(TryResolveBodyTest, EachBindingFailureSetsItsStatusAndLogsItsEvent) {
  struct Case {
    std::string name;
    Sent sent;
    int status;
    int eventId;
    std::vector<std::pair<std::string, std::string>> properties;
    bool bodyRead;
  };
  const std::vector<Case> cases = {
      {"a body without a Content-Type", {std::nullopt, {"{}"}}, 415, 6, {{"ContentType", "(none)"}}, false},
      {"a Content-Type that is no media type", {"json", {"{}"}}, 415, 6, {{"ContentType", "json"}}, false},
      {"no body at all", {std::nullopt, {}}, 400, 5, {{"ParameterName", "i"}}, false},
      {"the literal null", {"application/json", {"nu", "ll"}}, 400, 5, {{"ParameterName", "i"}}, true},
      {"malformed JSON", {"application/json", {"{\"Text\":"}}, 400, 2,
       {{"ParameterType", "Input"}, {"ParameterName", "i"}}, true},
      {"a body over the limit",
       {"application/json", {"{\"Te"}, std::make_exception_ptr(http::BadHttpRequestException(413, "too large"))}, 413,
       1, {}, true},
      {"a body too slow",
       {"application/json", {"{\"Text\":"}, std::make_exception_ptr(http::BadHttpRequestException(408, "too slow"))},
       408, 1, {}, true},
      {"a broken connection",
       {"application/json", {"{"}, std::make_exception_ptr(http::HttpIoException("connection reset"))}, 400, 1, {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // host_ is shared by all cases, so each case checks for exactly one new event past the count
    // taken here.
    const std::size_t eventsBefore = Events().size();
    const Resolved resolved = Resolve(c.sent);
    EXPECT_FALSE(resolved.Result.Success);
    EXPECT_FALSE(resolved.Result.Value);
    EXPECT_EQ(resolved.Status, c.status);
    // Compares only whether any read happened, not how many.
    EXPECT_EQ(resolved.BodyReads > 0, c.bodyRead);
    const auto events = Events();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back().Event.Id, c.eventId);
    EXPECT_EQ(events.back().Properties, c.properties);
  }
}

// The exception passes out of TryResolveBodyAsync through Resolve's rethrow, and binding logs
// nothing for it.
TEST_F(TryResolveBodyTest, LetsWhatBindingDoesNotHandleEndTheRequest) {
  // A charset the service cannot decode fails the request (500), before a byte is read.
  EXPECT_THROW(Resolve({"application/json; charset=shift_jis", {"{}"}}), http::UnsupportedCharsetException);
  EXPECT_TRUE(Events().empty());
}

// In development, a missing Content-Type raises 415, while malformed JSON and a null body each
// raise 400. None of these raised cases logs, since the single event at the end is the refused
// read's.
TEST_F(TryResolveBodyTest, RaisesInDevelopmentExceptForAFailedRead) {
  const std::vector<std::pair<Sent, int>> cases = {
      {{std::nullopt, {"{}"}}, 415},
      {{"application/json", {"{"}}, 400},
      {{"application/json", {"null"}}, 400},
  };
  for (const auto& [sent, status] : cases) {
    // front() needs at least one piece; every case in this table has one.
    SCOPED_TRACE(sent.Pieces.front());
    try {
      Resolve(sent, true);
      ADD_FAILURE() << "nothing raised";
    } catch (const BindingBadRequestException& e) {
      EXPECT_EQ(e.StatusCode(), status);
    }
  }
  // The server's refusal of the body keeps its status and is only logged.
  const auto tooLarge = std::make_exception_ptr(http::BadHttpRequestException(413, "too large"));
  // The server's 413 is neither raised nor replaced: the result is a failure, the status stays 413
  // and event 1 is logged.
  const Resolved refused = Resolve({"application/json", {"{"}, tooLarge}, true);
  EXPECT_FALSE(refused.Result.Success);
  EXPECT_EQ(refused.Status, 413);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Event.Id, 1);
}

}  // namespace
}  // namespace furigana
