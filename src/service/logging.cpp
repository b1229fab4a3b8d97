/*
 * Turns the Logging:LogLevel configuration into spdlog loggers that share one sink, and carries
 * event data from LogEvent to the sinks. LogEvent publishes an EventContext through a thread-local
 * pointer for the length of a synchronous log call. ConsoleFormatter and CaptureSink read that
 * pointer to add the event id, the properties and the error. LoggerFactory checks every configured
 * level when it is built. It then creates each category's logger once, on first request, with the
 * level of the longest dotted prefix that names one.
 */
#include "service/logging.h"

#include <boost/beast/core/string.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <array>

#include "service/setting_error.h"

namespace furigana {
namespace {

// Keys are built as section, colon, then a category prefix or Default, for example
// Logging:LogLevel:Zuvky.Server.
constexpr std::string_view kLogLevelSection = "Logging:LogLevel";
constexpr std::string_view kDefaultLevelKey = "Default";
constexpr LogLevel kLevelWhenUnset = LogLevel::Information;
constexpr std::string_view kErrorIndent = "      ";  // lines up an attached error under the message

struct LevelName {
  std::string_view Name;
  LogLevel Level;
  spdlog::level::level_enum Spdlog;
  std::string_view ConsoleTag;
};

// There is one row per LogLevel in enum order. Every lookup below scans it linearly, and its order
// also sets the order of names in ExpectedLevelNames.
constexpr std::array<LevelName, 7> kLevels{{
    {"Trace", LogLevel::Trace, spdlog::level::trace, "trce"},
    {"Debug", LogLevel::Debug, spdlog::level::debug, "dbug"},
    {"Information", LogLevel::Information, spdlog::level::info, "info"},
    {"Warning", LogLevel::Warning, spdlog::level::warn, "warn"},
    {"Error", LogLevel::Error, spdlog::level::err, "fail"},
    {"Critical", LogLevel::Critical, spdlog::level::critical, "crit"},
    {"None", LogLevel::None, spdlog::level::off, "none"},
}};

std::string_view ConsoleTag(spdlog::level::level_enum level) {
  for (const LevelName& entry : kLevels) {
    if (entry.Spdlog == level) return entry.ConsoleTag;
  }
  // This fallback is four characters like every tag, so console columns stay aligned for a level
  // no row names.
  return "????";
}

// What LogEvent hands to the sinks beside the message. Sinks run inside the
// logger's call on the same thread, so a thread-local pointer reaches them.
struct EventContext {
  EventId Event;
  std::span<const LogProperty> Properties;
  const std::exception* Error;
};
// The pointer is null outside LogEvent, so entries logged straight through spdlog get event id 0
// and no properties or error.
thread_local const EventContext* currentEvent = nullptr;

class EventScope {
 public:
  // Saving the previous pointer means a LogEvent run from inside a sink, on the same thread,
  // restores the outer event when it ends.
  explicit EventScope(const EventContext& context) : previous_(currentEvent) { currentEvent = &context; }
  ~EventScope() { currentEvent = previous_; }
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;

 private:
  const EventContext* previous_;
};

void Append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

// "info: Zuvky.Hosting.Lifetime[0] Now listening on: http://localhost:5000",
// an attached error on the next line; the level tag is the coloured part.
class ConsoleFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The colour sink colours only the bytes between these two offsets, which here cover the level
    // tag.
    msg.color_range_start = dest.size();
    Append(dest, ConsoleTag(msg.level));
    msg.color_range_end = dest.size();
    Append(dest, ": ");
    Append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    Append(dest, "[");
    // Plain log calls outside LogEvent print [0].
    Append(dest, std::to_string(currentEvent != nullptr ? currentEvent->Event.Id : 0));
    Append(dest, "] ");
    Append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    if (currentEvent != nullptr && currentEvent->Error != nullptr) {
      Append(dest, "\n");
      Append(dest, kErrorIndent);
      Append(dest, currentEvent->Error->what());
    }
    Append(dest, "\n");
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<ConsoleFormatter>(); }
};

std::shared_ptr<spdlog::sinks::sink> ConsoleSink() {
  return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
}

// "Zuvky.Endpoint.Binding" gives "Zuvky.Endpoint.Binding", "Zuvky.Endpoint", "Zuvky".
std::vector<std::string_view> DottedPrefixesLongestFirst(std::string_view category) {
  std::vector<std::string_view> prefixes;
  // For "a.b": push "a.b", rfind gives 1, rest becomes "a"; push "a", no dot is found, rest
  // becomes empty and the loop ends. An empty category yields no prefixes.
  for (std::string_view rest = category; !rest.empty();) {
    prefixes.push_back(rest);
    const std::size_t dot = rest.rfind('.');
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
  }
  return prefixes;
}

// "one of Trace, Debug, Information, Warning, Error, Critical or None, for example Information".
std::string ExpectedLevelNames() {
  std::string names = "one of ";
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    // With seven names, index 6 gets " or " and indices 1 to 5 get ", ".
    if (i > 0) names += i + 1 == kLevels.size() ? " or " : ", ";
    names += kLevels[i].Name;
  }
  for (const LevelName& entry : kLevels) {
    if (entry.Level == kLevelWhenUnset) names += ", for example " + std::string(entry.Name);
  }
  return names;
}

// An empty value sets nothing, so that a variable can be cleared.
std::optional<LogLevel> ConfiguredLevel(const std::string& key, const std::string& value) {
  if (value.empty()) return std::nullopt;
  // Case is ignored, so "warning" is accepted; any other non-empty text throws.
  const std::optional<LogLevel> level = ParseLogLevel(value);
  if (!level) throw SettingError(key, value, "is not a log level", ExpectedLevelNames());
  return level;
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  for (const LevelName& entry : kLevels) {
    if (boost::beast::iequals(entry.Name, name)) return entry.Level;
  }
  return std::nullopt;
}

spdlog::level::level_enum ToSpdlogLevel(LogLevel level) {
  for (const LevelName& entry : kLevels) {
    if (entry.Level == level) return entry.Spdlog;
  }
  return spdlog::level::info;
}

void LogEvent(spdlog::logger& logger, spdlog::level::level_enum level, EventId event, std::string_view message,
              std::span<const LogProperty> properties, const std::exception* error) {
  if (!logger.should_log(level)) return;
  const EventContext context{event, properties, error};
  // The scope must outlive logger.log, because sinks read currentEvent during that call. Its
  // destructor restores the previous pointer even if log throws.
  const EventScope scope(context);
  logger.log(level, spdlog::string_view_t(message.data(), message.size()));
}

std::vector<LogEntry> CaptureSink::Entries() {
  // Returns a copy taken under the sink's lock, so a test can read while other threads still log.
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Event, properties and error start empty and are filled only when the entry came through
  // LogEvent.
  LogEntry entry{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()), {},
                 std::string(msg.payload.data(), msg.payload.size()), {}, std::nullopt, {}};
  if (currentEvent != nullptr) {
    entry.Event = currentEvent->Event;
    for (const LogProperty& property : currentEvent->Properties) {
      // Names are copied into strings because the entry outlives the caller's span of properties.
      entry.Properties.emplace_back(std::string(property.Name), property.Value);
    }
    if (currentEvent->Error != nullptr) entry.Error = currentEvent->Error->what();
  }
  spdlog::memory_buf_t formatted;
  // This uses the formatter set on this sink, so Line matches the console layout once
  // LoggerFactory installs ConsoleFormatter.
  formatter_->format(msg, formatted);
  entry.Line.assign(formatted.data(), formatted.size());
  // ConsoleFormatter ends each entry with one line break, and only that last one is dropped; an
  // attached error keeps its own line.
  if (!entry.Line.empty() && entry.Line.back() == '\n') entry.Line.pop_back();
  entries_.push_back(std::move(entry));
}

LoggerFactory::LoggerFactory(const Configuration& configuration, Options options)
    : configuration_(configuration), sink_(options.Sink ? std::move(options.Sink) : ConsoleSink()) {
  // Every level is checked now, not when a category first asks: a misspelt
  // level stops the start even where a more specific key shadows it.
  for (const auto& [key, value] : configuration_.Children(kLogLevelSection)) ConfiguredLevel(key, value);
  // Every logger shares this sink, so this one formatter applies to all of them.
  sink_->set_formatter(std::make_unique<ConsoleFormatter>());
}

std::shared_ptr<spdlog::logger> LoggerFactory::CreateLogger(const std::string& category) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts an empty pointer for a new category, which the check below fills. The lock
  // makes concurrent first requests share one logger.
  auto& logger = loggers_[category];
  if (!logger) {
    auto created = std::make_shared<spdlog::logger>(category, sink_);
    // The level is read from the configuration once here and not again for this logger.
    created->set_level(ToSpdlogLevel(LevelFor(category)));
    logger = std::move(created);
  }
  return logger;
}

LogLevel LoggerFactory::LevelFor(std::string_view category) const {
  std::vector<std::string_view> candidates = DottedPrefixesLongestFirst(category);
  // Default is tried last, after every prefix.
  candidates.push_back(kDefaultLevelKey);
  for (std::string_view candidate : candidates) {
    const std::string key = std::string(kLogLevelSection) + ":" + std::string(candidate);
    const std::optional<std::string> value = configuration_.Get(key);
    if (!value) continue;
    // An empty value gives nullopt and falls through to the next shorter prefix. For example, if
    // Zuvky.Server is set empty, the level under Zuvky applies.
    if (const std::optional<LogLevel> level = ConfiguredLevel(key, *value)) return *level;
  }
  return kLevelWhenUnset;
}

}  // namespace furigana
