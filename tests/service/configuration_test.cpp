/*
 * Tests how Configuration::Load merges settings from a scratch content root and a given
 * environment block, and how its accessors read the result. Each test writes settings files with
 * ScratchDirectory, loads through LoadFrom, and checks lookups by colon-separated,
 * case-insensitive keys. The sources rank in this order, from weakest to strongest:
 * ZUVKY_-prefixed variables, appsettings.json, the environment's own settings file, then plain
 * variables. The environment name decides which of those files is read. Malformed or unreadable
 * files fail the load, while a bad shutdown timeout fails only when ShutdownTimeout is called.
 */
#include "service/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/host_fixtures.h"

namespace furigana {
namespace {

using ::furigana::test_support::EnvironmentBlock;
using ::furigana::test_support::ScratchDirectory;

// The environment block lives only for this call; the Configuration is returned by value after the
// block is gone.
Configuration LoadFrom(const ScratchDirectory& root, std::vector<std::string> variables) {
  EnvironmentBlock environment(std::move(variables));
  return Configuration::Load(root.Path(), environment.Get());
}

// {"a": {"a": ... {"Leaf": "x"} ... }}, `levels` objects deep.
std::string NestedSettings(std::size_t levels) {
  // Worked example: levels 3 gives {"a":{"a":{"Leaf":"x"}}}, with two openers, the leaf, and two
  // closing braces. levels must be at least 1, because levels - 1 is unsigned.
  std::string text;
  for (std::size_t level = 1; level < levels; ++level) text += R"({"a":)";
  text += R"({"Leaf":"x"})";
  return text + std::string(levels - 1, '}');
}

// A null pointer leaves that source out entirely; expected is nullopt when no source sets Sample.
struct PrecedenceCase {
  const char* name;
  const char* prefixedVariable;  // ZUVKY_Sample
  const char* generalFile;       // appsettings.json
  const char* environmentFile;   // appsettings.Production.json
  const char* plainVariable;     // Sample
  std::optional<std::string> expected;
};

TEST(ConfigurationTest, LaterSourcesOverrideEarlierOnes) {
  const std::vector<PrecedenceCase> cases = {
      {"nothing", nullptr, nullptr, nullptr, nullptr, std::nullopt},
      {"prefixed variable alone", "prefixed", nullptr, nullptr, nullptr, "prefixed"},
      {"general file over prefixed variable", "prefixed", "general", nullptr, nullptr, "general"},
      {"environment file over general file", "prefixed", "general", "specific", nullptr, "specific"},
      {"environment file over prefixed variable", "prefixed", nullptr, "specific", nullptr, "specific"},
      {"plain variable over everything", "prefixed", "general", "specific", "plain", "plain"},
  };
  // A fresh directory per case keeps files from an earlier case from leaking into the next.
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory root;
    // UNRELATED=1 keeps the block non-empty with a variable no case asks for.
    std::vector<std::string> variables = {"UNRELATED=1"};
    if (c.prefixedVariable) variables.push_back(std::string("ZUVKY_Sample=") + c.prefixedVariable);
    if (c.plainVariable) variables.push_back(std::string("Sample=") + c.plainVariable);
    if (c.generalFile) root.Write("appsettings.json", std::string(R"({"Sample": ")") + c.generalFile + "\"}");
    if (c.environmentFile) {
      root.Write("appsettings.Production.json", std::string(R"({"Sample": ")") + c.environmentFile + "\"}");
    }
    EXPECT_EQ(LoadFrom(root, variables).Get("Sample"), c.expected);
  }
}

// expectedPick names the environment file whose Picked value was read, or nullopt when no file of
// that name exists.
struct EnvironmentCase {
  const char* name;
  std::vector<std::string> variables;
  const char* generalFile;
  std::string expectedName;
  bool expectedDevelopment;
  std::optional<std::string> expectedPick;  // which environment file was read
};

TEST(ConfigurationTest, EnvironmentNameChoosesTheSecondSettingsFile) {
  const std::vector<EnvironmentCase> cases = {
      {"unset means Production", {}, nullptr, "Production", false, "Production"},
      {"empty means Production", {"ZUVKY_ENVIRONMENT="}, nullptr, "Production", false, "Production"},
      {"prefixed variable", {"ZUVKY_ENVIRONMENT=Development"}, nullptr, "Development", true, "Development"},
      {"general file", {}, R"({"Environment": "Staging"})", "Staging", false, "Staging"},
      {"name keeps its case; file names are case-sensitive here",
       {"zuvky_environment=development"}, nullptr, "development", true, std::nullopt},
      {"plain variable comes too late to choose the file", {"ENVIRONMENT=Development"}, nullptr, "Production", false,
       "Production"},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory root;
    // All three environment files exist, each naming itself in Picked, so Picked shows which one
    // the name selected.
    for (const char* environment : {"Production", "Development", "Staging"}) {
      root.Write(std::string("appsettings.") + environment + ".json", std::string(R"({"Picked": ")") + environment + "\"}");
    }
    if (c.generalFile) root.Write("appsettings.json", c.generalFile);
    const Configuration configuration = LoadFrom(root, c.variables);
    EXPECT_EQ(configuration.EnvironmentName(), c.expectedName);
    EXPECT_EQ(configuration.IsDevelopment(), c.expectedDevelopment);
    EXPECT_EQ(configuration.Get("Picked"), c.expectedPick);
  }
}

// ZUVKY_LOGGING__LOGLEVEL__DEFAULT loses its prefix and maps __ to colons, giving
// Logging:LogLevel:Default. Only a double underscore separates, so Single_Underscore stays one
// key, and the raw double-underscore spelling finds nothing.
TEST(ConfigurationTest, KeysIgnoreCaseAndVariablesUseDoubleUnderscoreAsSeparator) {
  ScratchDirectory root;
  root.Write("appsettings.json", R"({"logging": {"LOGLEVEL": {"Zuvky.Server": "Error"}}})");
  const Configuration configuration = LoadFrom(root, {"ZUVKY_LOGGING__LOGLEVEL__DEFAULT=Warning",
                                                      "Logging__LogLevel__Zuvky.Endpoint.Binding=Debug",
                                                      "Single_Underscore=kept"});
  EXPECT_EQ(configuration.Get("Logging:LogLevel:Default"), "Warning");
  EXPECT_EQ(configuration.Get("logging:loglevel:zuvky.server"), "Error");
  EXPECT_EQ(configuration.Get("Logging:LogLevel:Zuvky.Endpoint.Binding"), "Debug");
  EXPECT_EQ(configuration.Get("single_underscore"), "kept");
  EXPECT_EQ(configuration.Get("Logging__LogLevel__Default"), std::nullopt);
}

// The variable logging__loglevel__default overrides the file's Default and brings its own spelling
// of the key. Deeper:Key is two levels down and is not listed. LogLevelx does not match LogLevel,
// because the section must end at a separator. The expected order places default before ZUVKY,
// ignoring case.
TEST(ConfigurationTest, ChildrenAreOneLevelDeepWithKeysAsLastWritten) {
  ScratchDirectory root;
  root.Write("appsettings.json",
             R"({"Logging": {"LogLevel": {"Default": "Error", "Deeper": {"Key": "x"}}, "Other": "y"}})");
  const Configuration configuration =
      LoadFrom(root, {"LOGGING__LOGLEVEL__ZUVKY=Debug", "logging__loglevel__default=Warning", "Logging__LogLevelx=z"});
  EXPECT_THAT(configuration.Children("logging:LOGLEVEL"),
              ::testing::ElementsAre(::testing::Pair("logging:loglevel:default", "Warning"),
                                     ::testing::Pair("LOGGING:LOGLEVEL:ZUVKY", "Debug")));
  EXPECT_TRUE(configuration.Children("Nowhere").empty());
}

// The file starts with a UTF-8 byte order mark and uses comments and a trailing comma, all of
// which the reader accepts.
TEST(ConfigurationTest, SettingsFileFlattensToColonKeysWithScalarsAsWritten) {
  ScratchDirectory root;
  root.Write("appsettings.json",
             "\xEF\xBB\xBF"
             R"({
                  // the host's reader takes comments
                  "Outer": {"Inner": {"Leaf": "text"}},
                  "List": ["first", {"Name": "second"}, [10, 20]],
                  "Decimal": 1.50, "Exponent": 1e3, "Negative": -7,
                  "Yes": true, "No": false, "Nothing": null,
                  "Blank": {}, "Escaped": "a\"b\u00e9",   /* and trailing commas */
                })");
  const Configuration configuration = LoadFrom(root, {});
  // Numbers keep their written text (1.50, 1e3), null becomes an empty string, and array items are
  // indexed from 0. An empty object or an object section has no value of its own.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"Outer:Inner:Leaf", "text"}, {"List:0", "first"},    {"List:1:Name", "second"},
      {"List:2:0", "10"},           {"List:2:1", "20"},      {"Decimal", "1.50"},
      {"Exponent", "1e3"},          {"Negative", "-7"},      {"Yes", "true"},
      {"No", "false"},              {"Nothing", ""},         {"Blank", std::nullopt},
      {"Outer", std::nullopt},      {"Escaped", "a\"b\xC3\xA9"},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(configuration.Get(key), value) << key;
  }
}

TEST(ConfigurationTest, UrlsSplitOnSemicolons) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {"http://localhost:5000"}},
      {{"urls=http://127.0.0.1:8080"}, {"http://127.0.0.1:8080"}},
      {{"ZUVKY_URLS= http://a:1 ; ;http://b:2;"}, {"http://a:1", "http://b:2"}},
      {{"urls= ; "}, {"http://localhost:5000"}},
  };
  for (const auto& [variables, expected] : cases) {
    ScratchDirectory root;
    EXPECT_EQ(LoadFrom(root, variables).Urls(), expected) << (variables.empty() ? "(unset)" : variables[0]);
  }
}

// Seconds may be fractional: 0.25 becomes 250 ms. An empty value counts as unset.
TEST(ConfigurationTest, ShutdownTimeoutIsANumberOfSeconds) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::string, std::optional<milliseconds>>> valid = {
      {"", std::nullopt},
      {"shutdownTimeoutSeconds=", std::nullopt},
      {"shutdownTimeoutSeconds=2", milliseconds(2000)},
      {"ZUVKY_SHUTDOWNTIMEOUTSECONDS= 0.25 ", milliseconds(250)},
      {"shutdownTimeoutSeconds=0", milliseconds(0)},
  };
  for (const auto& [variable, expected] : valid) {
    ScratchDirectory root;
    const std::vector<std::string> variables = variable.empty() ? std::vector<std::string>{} : std::vector{variable};
    EXPECT_EQ(LoadFrom(root, variables).ShutdownTimeout(), expected) << variable;
  }
  // The error comes from ShutdownTimeout, not from loading, so the load outside the try must
  // succeed. 1e9 is rejected for exceeding 86400, and nan, inf, units and negatives are rejected
  // outright.
  for (const std::string value : {"-1", "thirty", "5s", "nan", "inf", "1e9"}) {
    ScratchDirectory root;
    const Configuration configuration = LoadFrom(root, {"shutdownTimeoutSeconds=" + value});
    try {
      configuration.ShutdownTimeout();
      ADD_FAILURE() << value << " was taken for a timeout";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Setting 'shutdownTimeoutSeconds': '" + value +
                                        "' is not a number of seconds from 0 to 86400. Expected a number of seconds, for "
                                        "example 30.");
    }
  }
}

// Lines and columns count from 1. "{\"Open\": 1" is 10 characters, so the input ends at column 11.
// In "{} {}", the second object starts at column 4.
TEST(ConfigurationTest, MalformedSettingsFileIsAnErrorNamingTheFileThePlaceAndWhatWouldDo) {
  struct Case {
    const char* file;
    std::string content;
    const char* problem;
  };
  // In the nesting case, 64 openers of 5 characters take 320 columns, so the 65th object, one past
  // the depth limit, opens at column 321.
  const std::vector<Case> cases = {
      {"appsettings.json", "{\"Open\": 1", "incomplete JSON at line 1, column 11"},
      {"appsettings.json", "{\"A\": }", "syntax error at line 1, column 7"},
      {"appsettings.json", "", "incomplete JSON at line 1, column 1"},
      {"appsettings.json", "[1, 2]", "the top-level value must be an object"},
      {"appsettings.json", "\"text\"", "the top-level value must be an object"},
      {"appsettings.json", "{} {}", "unexpected text after the settings at line 1, column 4"},
      {"appsettings.json", "{\"A\": 1} trailing", "unexpected text after the settings at line 1, column 10"},
      {"appsettings.Production.json", "{'single': 'quotes'}", "syntax error at line 1, column 2"},
      {"appsettings.json", NestedSettings(65), "too deep at line 1, column 321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ScratchDirectory root;
    // An error in appsettings.Production.json is reported with that file's own path.
    root.Write(c.file, c.content);
    try {
      LoadFrom(root, {});
      ADD_FAILURE() << "accepted a malformed settings file";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "Settings file " + (root.Path() / c.file).string() + " is malformed: " + c.problem +
                    R"(. Expected a JSON object of settings, for example { "urls": "http://localhost:5000" }.)");
    }
  }
}

// 64 nested objects is the deepest accepted: 63 "a:" segments and then Leaf.
TEST(ConfigurationTest, SettingsFileNestsSixtyFourObjectsDeep) {
  ScratchDirectory root;
  root.Write("appsettings.json", NestedSettings(64));
  std::string key;
  for (int level = 1; level < 64; ++level) key += "a:";
  EXPECT_EQ(LoadFrom(root, {}).Get(key + "Leaf"), "x");
}

TEST(ConfigurationTest, UnreadableSettingsFileIsAnErrorSayingWhy) {
  ScratchDirectory root;
  // A directory at the settings path makes the read fail, and the message carries the system's
  // reason.
  std::filesystem::create_directory(root.Path() / "appsettings.json");
  try {
    LoadFrom(root, {});
    ADD_FAILURE() << "read a folder as a settings file";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Settings file " + (root.Path() / "appsettings.json").string() + " cannot be read: Is a directory.");
  }
}

// When the working directory is the root, the folder holding the program becomes the content root.
// Any other working directory is kept. With no program path, the root stays.
TEST(ConfigurationTest, ContentRootLeavesTheSystemDirectoryForTheProgramFolder) {
  EXPECT_EQ(ContentRootFor("/", "/opt/zuvky/zuvky"), "/opt/zuvky");
  EXPECT_EQ(ContentRootFor("/home/user/site", "/opt/zuvky/zuvky"), "/home/user/site");
  EXPECT_EQ(ContentRootFor("/", ""), "/");
}

}  // namespace
}  // namespace furigana
