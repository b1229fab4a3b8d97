#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/configuration.h"

namespace furigana {

// Log categories of the system.
inline constexpr std::string_view kHostingLifetimeCategory = "Zuvky.Hosting.Lifetime";  // host start and stop lines
inline constexpr std::string_view kServerCategory = "Zuvky.Server";                     // failed request handling
inline constexpr std::string_view kEndpointCategory = "Zuvky.Endpoint";                 // conversions given up
inline constexpr std::string_view kEndpointBindingCategory = "Zuvky.Endpoint.Binding";  // request body binding events
inline constexpr std::string_view kCoreCategory = "Zuvky.Core";              // the converter's initialisation
inline constexpr std::string_view kDictionaryCategory = "Zuvky.Dictionary";  // the dictionary folder

// Configured level names, compared without regard to case.
enum class LogLevel { Trace, Debug, Information, Warning, Error, Critical, None };

std::optional<LogLevel> ParseLogLevel(std::string_view name);
spdlog::level::level_enum ToSpdlogLevel(LogLevel level);

// Identifies a kind of log entry; 0 with no name for entries that are not events.
struct EventId {
  int Id = 0;
  std::string_view Name;
};

// A named argument of an event's message, kept with the entry.
struct LogProperty {
  std::string_view Name;
  std::string Value;
};

// Writes `message` as an event when `logger` is enabled for `level`: the
// console line shows the event id, a CaptureSink records id, name, properties
// and the attached error. Callers that build the message or properties check
// logger.should_log(level) first, so a disabled event costs only that check.
// The loggers of LoggerFactory are synchronous, which this relies on: sinks
// see the event while this call runs.
void LogEvent(spdlog::logger& logger, spdlog::level::level_enum level, EventId event, std::string_view message,
              std::span<const LogProperty> properties = {}, const std::exception* error = nullptr);

// One entry as a CaptureSink saw it.
struct LogEntry {
  spdlog::level::level_enum Level;
  std::string Category;
  EventId Event;  // Name points at the caller's static text
  std::string Message;
  std::vector<std::pair<std::string, std::string>> Properties;
  std::optional<std::string> Error;  // what() of the attached error
  std::string Line;                  // as the console would show it, without the line break
};

// Keeps every entry in memory, for tests that check what was logged.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogEntry> Entries();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<LogEntry> entries_;
};

// Makes one logger per category, all writing to one sink, each with the level
// that the "Logging:LogLevel" section gives its category: the key of the
// longest dotted prefix of the category ("Zuvky" covers "Zuvky.Server"), else
// "Default", else Information. A level name that is not one of LogLevel's,
// under any key of the section, makes the constructor throw SettingError
// naming the key, the value and the valid names.
class LoggerFactory {
 public:
  struct Options {
    // Where the entries go; the console (standard output, coloured when it is
    // a terminal) when null.
    std::shared_ptr<spdlog::sinks::sink> Sink;
  };

  explicit LoggerFactory(const Configuration& configuration, Options options = {});

  std::shared_ptr<spdlog::logger> CreateLogger(const std::string& category);
  LogLevel LevelFor(std::string_view category) const;

 private:
  Configuration configuration_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  std::mutex mutex_;  // guards loggers_
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace furigana
