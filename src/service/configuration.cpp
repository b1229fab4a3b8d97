/*
 * Builds the host's settings as one flat map from lower-cased ":"-separated keys to values, and
 * parses some of them on request. Load adds the sources in order, and each Set overwrites what
 * came before: prefixed environment variables, the general JSON file, the environment's JSON file
 * named by those, then every variable. SettingsFlattener flattens each JSON file while Boost.JSON
 * reads it, using a stack of open containers to give each scalar its full key. Read and format
 * errors become std::runtime_error naming the file.
 */
#include "service/configuration.h"

#include "platform/text.h"
#include "service/setting_error.h"

#include <boost/beast/core/string.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace furigana {
namespace {

constexpr std::string_view kHostVariablePrefix = "ZUVKY_";
constexpr std::string_view kVariableSeparator = "__";  // stands for ':' in variable names
constexpr char kKeySeparator = ':';

constexpr std::string_view kEnvironmentKey = "environment";
constexpr std::string_view kDefaultEnvironment = "Production";
constexpr std::string_view kDevelopmentEnvironment = "Development";

constexpr char kUrlSeparator = ';';
constexpr std::string_view kDefaultUrl = "http://localhost:5000";

constexpr std::string_view kShutdownTimeoutKey = "shutdownTimeoutSeconds";
constexpr double kMostShutdownTimeoutSeconds = 24 * 60 * 60;  // beyond a day is no timeout anyone means

constexpr std::string_view kGeneralSettingsFile = "appsettings.json";
// This is not JSON text, so ParseSettings skips it ahead of the parser.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kExpectedSettings =
    R"(a JSON object of settings, for example { "urls": "http://localhost:5000" })";
constexpr std::size_t kMaxSettingsDepth = 64;  // as deep as the host's JSON reader goes

// An empty prefix matches every name, which lets Load's last call take all variables.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && boost::beast::iequals(text.substr(0, prefix.size()), prefix);
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Each "__" becomes ':', scanned left to right without overlap: "Logging__LogLevel" gives
// "Logging:LogLevel", and "A___B" gives "A:_B".
std::string VariableNameToKey(std::string_view name) {
  std::string key;
  for (std::size_t at = 0; at < name.size();) {
    if (name.substr(at, kVariableSeparator.size()) == kVariableSeparator) {
      key += kKeySeparator;
      at += kVariableSeparator.size();
    } else {
      key += name[at++];
    }
  }
  return key;
}

// Members of the document object have an empty parent path, so their keys get no leading ':'.
std::string JoinKey(std::string_view parent, std::string_view child) {
  if (parent.empty()) return std::string(child);
  std::string key(parent);
  key += kKeySeparator;
  key += child;
  return key;
}

// Flattens a settings document while Boost.JSON reads it: nested objects
// become "A:B:C" keys, array elements "A:0", "A:1", and every scalar keeps
// its text as written (so 1.50 stays "1.50"); null reads as empty.
class SettingsFlattener {
 public:
  // Boost.JSON's basic_parser reads these limits from its handler. The largest size_t leaves them
  // unbounded, so max_depth is the only limit set.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  bool TopLevelIsNotObject() const { return topLevelIsNotObject_; }
  std::vector<std::pair<std::string, std::string>>& Values() { return values_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  // Only the document's own object has no parent. A nested object's path is the key it is stored
  // under, which is a member name or an array index.
  bool on_object_begin(boost::json::error_code&) {
    containers_.push_back({false, 0, containers_.empty() ? std::string() : ValueKey(), {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return EndContainer(); }

  // Unlike an object, an array is refused at the top level.
  bool on_array_begin(boost::json::error_code& ec) {
    if (containers_.empty()) return RefuseTopLevel(ec);
    containers_.push_back({true, 0, ValueKey(), {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return EndContainer(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    // text_ is cleared after the move because a moved-from string's contents are unspecified.
    containers_.back().key = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) { return Scalar(s, ec); }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // The parsed number is ignored. s is the last part of its text, which is kept as written.
  bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code& ec) { return Scalar(s, ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code& ec) { return Scalar(s, ec); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) { return Scalar(s, ec); }

  bool on_bool(bool b, boost::json::error_code& ec) { return Scalar(b ? "true" : "false", ec); }
  // A null still creates its key with an empty value, so Get returns "" for it rather than none.
  bool on_null(boost::json::error_code& ec) { return Scalar("", ec); }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  struct Container {
    bool isArray;
    std::size_t nextIndex;  // of the array element being read
    std::string path;       // key of the container itself, empty for the document
    std::string key;        // of the object member being read
  };

  // Inside {"urls":["a","b"]}, the second element is read with the array's path "urls" and
  // nextIndex 1, giving "urls:1".
  std::string ValueKey() const {
    const Container& parent = containers_.back();
    return JoinKey(parent.path, parent.isArray ? std::to_string(parent.nextIndex) : parent.key);
  }

  void EndValue() {
    if (!containers_.empty() && containers_.back().isArray) ++containers_.back().nextIndex;
  }

  // Once popped, a finished container counts as one value of its parent, so under "A" the array
  // [[x],[y]] gives "A:0:0" and "A:1:0". An empty container adds no key.
  bool EndContainer() {
    containers_.pop_back();
    EndValue();
    return true;
  }

  // A scalar outside any container is the whole document, and the document must be an object.
  bool Scalar(boost::json::string_view last, boost::json::error_code& ec) {
    if (containers_.empty()) return RefuseTopLevel(ec);
    text_.append(last.data(), last.size());
    values_.emplace_back(ValueKey(), std::move(text_));
    text_.clear();
    EndValue();
    return true;
  }

  // Returning false with ec set stops the parser. The flag lets ParseSettings report this reason
  // instead of ec's generic message.
  bool RefuseTopLevel(boost::json::error_code& ec) {
    topLevelIsNotObject_ = true;
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }

  std::vector<Container> containers_;
  std::string text_;  // parts of the key, string or number being read
  std::vector<std::pair<std::string, std::string>> values_;
  bool topLevelIsNotObject_ = false;
};

std::string DescribePosition(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

[[noreturn]] void ThrowMalformed(const std::filesystem::path& file, const std::string& what) {
  throw std::runtime_error("Settings file " + file.string() + " is malformed: " + what + ". Expected " +
                           std::string(kExpectedSettings) + ".");
}

// The streams keep no reason of their own; a failed open or read leaves it in errno.
[[noreturn]] void ThrowUnreadable(const std::filesystem::path& file, int why) {
  // When errno is 0 no reason is known, and the message ends at "cannot be read".
  throw std::runtime_error("Settings file " + file.string() + " cannot be read" +
                           (why != 0 ? ": " + std::generic_category().message(why) : std::string()) + ".");
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  // Cleared first, so a value left by an earlier call is not reported as this file's reason.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) ThrowUnreadable(file, errno);
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    ThrowUnreadable(file, errno);  // a folder of that name, for one
  }
}

std::vector<std::pair<std::string, std::string>> ParseSettings(const std::filesystem::path& file) {
  std::string text = ReadWholeFile(file);
  std::string_view json = text;
  // Only the view drops the mark; text still owns the bytes the view points into.
  if (json.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) json.remove_prefix(kUtf8ByteOrderMark.size());

  boost::json::parse_options options;
  options.allow_comments = true;         // the host's settings reader permits them
  options.allow_trailing_commas = true;  // likewise
  options.max_depth = kMaxSettingsDepth;
  boost::json::basic_parser<SettingsFlattener> parser(options);

  boost::json::error_code ec;
  // Passing false for the first argument tells the parser this text is the whole document.
  // consumed is where parsing stopped: the error's place, or the end of the first complete value.
  const std::size_t consumed = parser.write_some(false, json.data(), json.size(), ec);
  // Checked before ec, because a refused top level also sets ec, to a generic code.
  if (parser.handler().TopLevelIsNotObject()) ThrowMalformed(file, "the top-level value must be an object");
  if (ec) ThrowMalformed(file, ec.message() + " at " + DescribePosition(json, consumed));
  // A complete object followed by more text, such as "{} {}", stops after the first value without
  // an error.
  if (consumed != json.size()) ThrowMalformed(file, "unexpected text after the settings at " + DescribePosition(json, consumed));
  return std::move(parser.handler().Values());
}

}  // namespace

Configuration Configuration::Load(const std::filesystem::path& contentRoot, char** envp) {
  Configuration configuration;
  configuration.AddEnvironmentVariables(envp, kHostVariablePrefix);
  configuration.AddJsonFile(contentRoot / kGeneralSettingsFile);

  const std::optional<std::string> environment = configuration.Get(kEnvironmentKey);
  // An empty value counts as unset, which gives "Production" and the file
  // appsettings.Production.json.
  configuration.environmentName_ = environment && !environment->empty() ? *environment : std::string(kDefaultEnvironment);
  configuration.AddJsonFile(contentRoot / ("appsettings." + configuration.environmentName_ + ".json"));

  // The empty prefix takes every variable, including the ZUVKY_ ones again under their full names:
  // ZUVKY_urls also sets the key "ZUVKY_urls".
  configuration.AddEnvironmentVariables(envp, "");
  return configuration;
}

std::optional<std::string> Configuration::Get(std::string_view key) const {
  // Keys are stored lower-cased, so "URLS" and "urls" find the same entry.
  const auto found = values_.find(ToLowerAscii(key));
  if (found == values_.end()) return std::nullopt;
  return found->second.Text;
}

std::vector<std::pair<std::string, std::string>> Configuration::Children(std::string_view section) const {
  const std::string prefix = ToLowerAscii(section) + kKeySeparator;
  std::vector<std::pair<std::string, std::string>> children;
  // The map is ordered, so the keys that start with the lower-cased prefix form one run from
  // lower_bound on, and the loop stops at the first key outside it.
  for (auto at = values_.lower_bound(prefix); at != values_.end() && at->first.starts_with(prefix); ++at) {
    // Skips a key that is the prefix itself, for example one set as "Logging:LogLevel:" with
    // nothing after it, and any key with another ':' past the prefix.
    if (at->first.size() == prefix.size() || at->first.find(kKeySeparator, prefix.size()) != std::string::npos) continue;
    children.emplace_back(at->second.Key, at->second.Text);
  }
  return children;
}

std::string Configuration::EnvironmentName() const {
  return environmentName_.empty() ? std::string(kDefaultEnvironment) : environmentName_;
}

bool Configuration::IsDevelopment() const { return boost::beast::iequals(EnvironmentName(), kDevelopmentEnvironment); }

std::vector<std::string> Configuration::Urls() const {
  std::vector<std::string> urls;
  const std::string configured = Get(kUrlsKey).value_or("");
  std::string_view rest = configured;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(kUrlSeparator), rest.size());
    const std::string_view url = TrimAscii(rest.substr(0, end));
    if (!url.empty()) urls.emplace_back(url);
    // end + 1 steps past the ';'. The min stops the last piece, which has no ';', from going past
    // the end.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  // An address list of separators only configures nothing, as when unset.
  if (urls.empty()) urls.emplace_back(kDefaultUrl);
  return urls;
}

std::optional<std::chrono::milliseconds> Configuration::ShutdownTimeout() const {
  const std::optional<std::string> configured = Get(kShutdownTimeoutKey);
  if (!configured) return std::nullopt;
  // Trimmed first because std::from_chars does not skip whitespace.
  const std::string_view text = TrimAscii(*configured);
  if (text.empty()) return std::nullopt;
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars also reads forms such as "1e3", "inf" and "nan". These checks keep only a finite
  // value from 0 to a day that fills the whole text.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > kMostShutdownTimeoutSeconds) {
    throw SettingError(kShutdownTimeoutKey, *configured, "is not a number of seconds from 0 to 86400",
                       "a number of seconds, for example 30");
  }
  // Rounded to whole milliseconds: 1.5 gives 1500 and 0.0004 gives 0. A day, 86,400,000 ms, fits
  // easily in int64.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

void Configuration::Set(std::string_view key, std::string value) {
  // Stored under the lower-cased key together with the key as written. Setting "URLS" after "urls"
  // therefore replaces the one entry, and Children then names it "URLS".
  values_[ToLowerAscii(key)] = Value{std::string(key), std::move(value)};
}

void Configuration::AddEnvironmentVariables(char** envp, std::string_view prefix) {
  // A null envp adds nothing.
  for (char** entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    const std::size_t equals = variable.find('=');
    // Entries without '=' or with an empty name are skipped. The value is everything after the
    // first '=', so it may itself contain '='.
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view name = variable.substr(0, equals);
    // Prefix case is ignored, so "zuvky_urls" counts. A name that is the prefix alone names no key
    // and is skipped.
    if (!StartsWithIgnoringCase(name, prefix) || name.size() == prefix.size()) continue;
    Set(VariableNameToKey(name.substr(prefix.size())), std::string(variable.substr(equals + 1)));
  }
}

void Configuration::AddJsonFile(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file is not an error. This error_code overload also returns false when existence
  // cannot be checked, so that case is skipped too. A file that exists but cannot be read or
  // parsed throws.
  if (!std::filesystem::exists(file, ec)) return;
  for (auto& [key, value] : ParseSettings(file)) Set(key, std::move(value));
}

std::filesystem::path ContentRootFor(const std::filesystem::path& workingDirectory,
                                     const std::filesystem::path& executable) {
  // Only the filesystem root counts: "/" is its own root_path.
  const bool isSystemDirectory = workingDirectory == workingDirectory.root_path();
  // Without an executable path, the working directory holds even at the root.
  if (isSystemDirectory && !executable.empty()) return executable.parent_path();
  return workingDirectory;
}

std::filesystem::path ContentRoot() {
  std::error_code ec;
  // On Linux this link names the running program. If reading it fails, an empty path goes to
  // ContentRootFor.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ContentRootFor(std::filesystem::current_path(), ec ? std::filesystem::path() : executable);
}

}  // namespace furigana
