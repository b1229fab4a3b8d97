#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace furigana {

// The host's settings: listening addresses, environment name and log levels.
// Keys are ":"-separated paths such as "Logging:LogLevel:Default", compared
// without regard to ASCII case.
class Configuration {
 public:
  // Sources, each later one overriding the earlier ones:
  //   1. environment variables starting with "ZUVKY_" (prefix removed);
  //   2. <contentRoot>/appsettings.json, if present;
  //   3. <contentRoot>/appsettings.<environment>.json, if present, where the
  //      environment name comes from sources 1 and 2;
  //   4. all environment variables.
  // In variable names "__" stands for the ":" separator. `envp` is a
  // null-terminated array of "NAME=value" strings, as `environ`.
  // A malformed settings file throws std::runtime_error naming the file.
  static Configuration Load(const std::filesystem::path& contentRoot, char** envp);

  // The value the last source gave the key (":" between sections, compared
  // without regard to case), or none when no source sets it.
  std::optional<std::string> Get(std::string_view key) const;

  // The settings one level under `section` ("Logging:LogLevel" gives
  // "Logging:LogLevel:Default" but not "Logging:LogLevel:A:B"), each as its key
  // was last written and its value, so that a message can name the key the
  // user wrote.
  std::vector<std::pair<std::string, std::string>> Children(std::string_view section) const;

  // Fixed when the settings files are chosen, so that the file that was read
  // and the behaviour that depends on the name always agree: a later source
  // that sets "environment" does not switch it.
  std::string EnvironmentName() const;
  bool IsDevelopment() const;

  // The key of the addresses to listen on, for messages that name it.
  static constexpr std::string_view kUrlsKey = "urls";
  // The "urls" key split on ';', each address trimmed, empty ones dropped;
  // plain HTTP on loopback port 5000 when nothing is configured.
  std::vector<std::string> Urls() const;

  // The "shutdownTimeoutSeconds" key: how long the orderly stop lets requests
  // in flight finish, in seconds (fractions allowed); none when it is not set,
  // and the server's own default holds. Throws SettingError naming the key
  // when the value is not a number of seconds from 0 to 86400 (a day).
  std::optional<std::chrono::milliseconds> ShutdownTimeout() const;

 private:
  void Set(std::string_view key, std::string value);
  void AddEnvironmentVariables(char** envp, std::string_view prefix);
  void AddJsonFile(const std::filesystem::path& file);

  struct Value {
    std::string Key;  // as written by the source that set it
    std::string Text;
  };
  std::map<std::string, Value> values_;  // keyed in lower case
  std::string environmentName_;
};

// The host's content root: the working directory, unless that is the system
// directory (where service managers start programs), then the program's own
// folder.
std::filesystem::path ContentRoot();
std::filesystem::path ContentRootFor(const std::filesystem::path& workingDirectory,
                                     const std::filesystem::path& executable);

}  // namespace furigana
