/*
 * Tests LoggerFactory with a Configuration loaded from environment variables in a scratch
 * directory. A category's level comes from the longest dotted key prefix under Logging:LogLevel,
 * then Default, then Information when nothing is set. An unknown level name makes the constructor
 * throw SettingError. A CaptureSink records the formatted line and the structured fields of plain
 * entries and of events written through LogEvent.
 */
#include "service/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/host_fixtures.h"
#include "service/setting_error.h"

namespace furigana {
namespace {

using ::furigana::test_support::EnvironmentBlock;
using ::furigana::test_support::ScratchDirectory;
using ::testing::ElementsAre;
using ::testing::Pair;

// Every call gets a fresh empty directory and environment block, so no case sees another's
// settings. A double underscore in a variable name separates keys, which the messages show as
// colons.
Configuration ConfigurationOf(std::vector<std::string> variables) {
  ScratchDirectory root;
  EnvironmentBlock environment(std::move(variables));
  return Configuration::Load(root.Path(), environment.Get());
}

struct LevelCase {
  const char* name;
  std::vector<std::string> variables;
  std::string category;
  LogLevel expected;
};

TEST(LoggerFactoryTest, LevelComesFromTheLongestDottedPrefixThenDefault) {
  // Worked through: for "Zuvky.Endpoint.Binding", keys Zuvky, Zuvky.Endpoint and
  // Zuvky.Endpoint.Binding all match whole dot-separated segments, and the longest gives Critical.
  // "Zuv" stops inside a segment, so the Information fallback stays. The empty Zuvky value leaves
  // that key unset, so Default=Trace decides. The None case uses a variable with the ZUVKY_
  // prefix.
  const std::vector<LevelCase> cases = {
      {"no Logging section", {}, "Zuvky.Server", LogLevel::Information},
      {"Default", {"Logging__LogLevel__Default=Warning"}, "Zuvky.Server", LogLevel::Warning},
      {"level names ignore case", {"Logging__LogLevel__Default=eRRoR"}, "Zuvky.Server", LogLevel::Error},
      {"category prefix over Default", {"Logging__LogLevel__Default=Warning", "Logging__LogLevel__Zuvky=Debug"},
       "Zuvky.Server", LogLevel::Debug},
      {"longer prefix wins",
       {"Logging__LogLevel__Zuvky=Debug", "Logging__LogLevel__Zuvky.Endpoint=Trace",
        "Logging__LogLevel__Zuvky.Endpoint.Binding=Critical"},
       "Zuvky.Endpoint.Binding", LogLevel::Critical},
      {"sibling category keeps the shorter prefix",
       {"Logging__LogLevel__Zuvky=Debug", "Logging__LogLevel__Zuvky.Server=Error"}, "Zuvky.Hosting.Lifetime",
       LogLevel::Debug},
      {"prefix must end at a dot", {"Logging__LogLevel__Zuv=Trace"}, "Zuvky.Server", LogLevel::Information},
      {"None", {"ZUVKY_Logging__LogLevel__Default=None"}, "Zuvky.Server", LogLevel::None},
      {"empty value sets nothing", {"Logging__LogLevel__Zuvky=", "Logging__LogLevel__Default=Trace"}, "Zuvky.Server",
       LogLevel::Trace},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a new factory over its own configuration, so levels never carry over
    // between cases.
    LoggerFactory factory(ConfigurationOf(c.variables), {std::make_shared<CaptureSink>()});
    EXPECT_EQ(factory.LevelFor(c.category), c.expected);
  }
}

TEST(LoggerFactoryTest, UnknownLevelNameIsRefusedNamingKeyValueAndTheValidNames) {
  const std::string expected =
      "Expected one of Trace, Debug, Information, Warning, Error, Critical or None, for example Information.";
  // Each message quotes the key with the case it was given in and the value as written, and then
  // the fixed list of valid names follows.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Logging__LogLevel__Zuvky=Verbose"}, "Setting 'Logging:LogLevel:Zuvky': 'Verbose' is not a log level. "},
      // A key that no category reaches, because a more specific one decides first.
      {{"Logging__LogLevel__Zuvky=Debug", "logging__loglevel__default=Info"},
       "Setting 'logging:loglevel:default': 'Info' is not a log level. "},
      {{"Logging__LogLevel__Some.Library=warn"}, "Setting 'Logging:LogLevel:Some.Library': 'warn' is not a log level. "},
  };
  for (const auto& [variables, message] : cases) {
    SCOPED_TRACE(variables.back());
    try {
      // The constructor itself throws, so construction is where an unknown name must be refused,
      // before any logger is created.
      LoggerFactory factory(ConfigurationOf(variables), {std::make_shared<CaptureSink>()});
      ADD_FAILURE() << "accepted an unknown level";
    } catch (const SettingError& error) {
      EXPECT_EQ(std::string(error.what()), message + expected);
    }
  }
}

TEST(LoggerFactoryTest, HostLineShowsLevelCategoryAndMessage) {
  auto sink = std::make_shared<CaptureSink>();
  LoggerFactory factory(ConfigurationOf({}), {sink});
  // Under the default Information level the info line passes and the debug line is dropped, and
  // asking again for the same category returns the very same logger.
  auto logger = factory.CreateLogger(std::string(kHostingLifetimeCategory));
  logger->info("Now listening on: {}", "http://localhost:5000");
  logger->debug("below the default level");
  EXPECT_EQ(factory.CreateLogger(std::string(kHostingLifetimeCategory)), logger);

  const std::vector<LogEntry> entries = sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  // A plain line has a short level tag, then the category, then event id 0 in brackets, then the
  // message.
  EXPECT_EQ(entries[0].Line, "info: Zuvky.Hosting.Lifetime[0] Now listening on: http://localhost:5000");
}

TEST(LoggerFactoryTest, BindingEventsAppearOnlyWhenDebugIsEnabledForTheirCategory) {
  const std::runtime_error jsonError("unexpected end of input");
  const std::vector<LogProperty> properties = {{"ParameterType", "Input"}, {"ParameterName", "i"}};
  const std::string message = "Failed to read parameter \"Input i\" from the request body as JSON.";

  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "default level");
    std::vector<std::string> variables;
    // Only the binding category is raised to Debug, so the server's debug event stays hidden in
    // both runs and only one entry can appear.
    if (enabled) variables.push_back("Logging__LogLevel__Zuvky.Endpoint.Binding=Debug");
    auto sink = std::make_shared<CaptureSink>();
    LoggerFactory factory(ConfigurationOf(variables), {sink});
    auto binding = factory.CreateLogger(std::string(kEndpointBindingCategory));
    auto server = factory.CreateLogger(std::string(kServerCategory));

    // LogEvent takes the level, an event id and name, the message, named properties in order and
    // an optional exception, whose text goes into Error.
    LogEvent(*binding, spdlog::level::debug, {2, "InvalidJsonRequestBody"}, message, properties, &jsonError);
    LogEvent(*server, spdlog::level::debug, {9, "Unrelated"}, "server debug stays below its level");

    const std::vector<LogEntry> entries = sink->Entries();
    if (!enabled) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    const LogEntry& entry = entries[0];
    EXPECT_EQ(entry.Level, spdlog::level::debug);
    EXPECT_EQ(entry.Category, kEndpointBindingCategory);
    EXPECT_EQ(entry.Event.Id, 2);
    EXPECT_EQ(entry.Event.Name, "InvalidJsonRequestBody");
    EXPECT_EQ(entry.Message, message);
    EXPECT_THAT(entry.Properties, ElementsAre(Pair("ParameterType", "Input"), Pair("ParameterName", "i")));
    EXPECT_EQ(entry.Error, "unexpected end of input");
    // The exception text follows on a continuation line indented six spaces below the tag.
    EXPECT_EQ(entry.Line, "dbug: Zuvky.Endpoint.Binding[2] " + message + "\n      unexpected end of input");
  }
}

TEST(LoggerFactoryTest, NoneSilencesEveryLevelAndPlainEntriesCarryNoEvent) {
  auto sink = std::make_shared<CaptureSink>();
  LoggerFactory factory(ConfigurationOf({"Logging__LogLevel__Zuvky.Server=None"}), {sink});
  // None on Zuvky.Server drops even a critical entry, so the sink holds only the two host entries.
  factory.CreateLogger(std::string(kServerCategory))->critical("dropped");
  // An event logged earlier must not leak into a later plain entry.
  auto host = factory.CreateLogger(std::string(kHostingLifetimeCategory));
  LogEvent(*host, spdlog::level::info, {7, "Earlier"}, "event");
  host->error("plain");

  const std::vector<LogEntry> entries = sink->Entries();
  ASSERT_EQ(entries.size(), 2u);
  // The second entry must not inherit id 7 or any error from the earlier event, and an error is
  // tagged "fail".
  EXPECT_EQ(entries[0].Event.Id, 7);
  EXPECT_EQ(entries[1].Event.Id, 0);
  EXPECT_EQ(entries[1].Event.Name, "");
  EXPECT_EQ(entries[1].Error, std::nullopt);
  EXPECT_EQ(entries[1].Line, "fail: Zuvky.Hosting.Lifetime[0] plain");
}

}  // namespace
}  // namespace furigana
