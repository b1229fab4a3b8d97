#include "service/core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "service/logging.h"
#include "service/selector_fix.h"

namespace furigana {
namespace {

constexpr char16_t kSpace = u' ';
// A carriage return survives the analysis as text of its own, while a space
// would be dropped; spaces travel through the converter disguised as one.
constexpr char16_t kProtectedSpace = u'\r';
constexpr std::u16string_view kEmptyReading = u"()";
// What the analysis would drop (line feed, tab, vertical tab) or what the
// space protection would disguise (a carriage return, inside a line always one
// that the separator did not take). The line is cut at each of them, the
// stretches between are converted as lines of their own, and the cut
// characters are put back where they stood.
constexpr std::u16string_view kCutCharacters = u"\n\r\t\v";

struct CoreState {
  ReplacementTable prefix;
  ReplacementTable postfix;
  ReplacementTable lyric;
  std::unique_ptr<KanaConverter> converter;
};

// Variant kanji put in their common form before analysis.
ReplacementTable BuildPrefixTable() {
  return {{u"黑", u"黒"}, {u"會", u"会"}, {u"來", u"来"}, {u"奧", u"奥"}, {u"聲", u"声"}, {u"屆", u"届"},
          {u"體", u"体"}, {u"戀", u"恋"}, {u"樓", u"楼"}, {u"亂", u"乱"}, {u"虛", u"虚"}, {u"曬", u"晒"}};
}

// Known empty readings filled, then known misreadings repaired.
ReplacementTable BuildPostfixTable() {
  return {{u"遙()か", u"遙(はる)か"},
          {u"変()わ", u"変(か)わ"},
          {u"前()", u"前(まえ)"},
          {u"孤(こ)獨()", u"孤獨(こどく)"},
          {u"失(しつ)くし", u"失(な)くし"},
          {u"僕(ぼく)等(とう)", u"僕等(ぼくら)"},
          {u"君(きみ)等(とう)", u"君等(きみら)"},
          {u"二(に)重(じゅう)に", u"二重(ふたえ)に"},
          {u"誤(あやま)摩(ま)化(か)", u"誤摩化(ごまか)"},
          {u"夜(よる)風(ふう)", u"夜風(よかぜ)"}};
}

// Readings usual in song lyrics.
ReplacementTable BuildLyricTable() {
  return {{u"一(いち)人(にん)", u"一人(ひとり)"},
          {u"二(に)人(にん)", u"二人(ふたり)"},
          {u"君(くん)", u"君(きみ)"},
          {u"時(じ)", u"時(とき)"},
          {u"色(しょく)", u"色(いろ)"},
          {u"心(しん)", u"心(こころ)"},
          {u"街(がい)", u"街(まち)"},
          {u"永久(えいきゅう)に", u"永久(とわ)に"},
          {u"身体(しんたい)", u"身体(からだ)"},
          {u"千(せん)切(き)", u"千切(ちぎ)"}};
}

// NotInitialised until the first call; Initialising while one caller runs it
// (the others wait for the mutex); Ready for good; Failed with the failure and
// its time kept until a call tries again.
enum class InitState { NotInitialised, Initialising, Ready, Failed };

std::atomic<InitState> state{InitState::NotInitialised};

std::mutex loggerMutex;
std::shared_ptr<spdlog::logger> coreLogger;  // guarded by loggerMutex

std::shared_ptr<spdlog::logger> CoreLogger() {
  std::lock_guard lock(loggerMutex);
  return coreLogger;
}

void LogInitialisationFailure(const std::exception_ptr& failure) {
  auto logger = CoreLogger();
  if (!logger) return;
  const std::string message = "Initialising the converter failed; the first conversion " +
                              std::to_string(Core::kInitialisationRetryInterval.count()) +
                              " s or more from now tries again.";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    LogEvent(*logger, spdlog::level::err, {}, message, {}, &error);
  } catch (...) {
    const std::runtime_error unknown("an exception of an unknown type");
    LogEvent(*logger, spdlog::level::err, {}, message, {}, &unknown);
  }
}

void LogRecovery(int failedAttempts) {
  auto logger = CoreLogger();
  if (!logger) return;
  LogEvent(*logger, spdlog::level::info, {},
           "The converter is initialised after " + std::to_string(failedAttempts) + " failed attempt" +
               (failedAttempts == 1 ? "." : "s."));
}

// The first caller initialises while later ones wait on the mutex. A failure
// is logged and kept: callers within the retry interval get it at once, and
// the first caller after the interval tries again, so a failure that clears
// (descriptors freed, a folder mended) does not need a restart.
const CoreState& State() {
  static std::mutex mutex;
  static std::exception_ptr failure;
  static std::chrono::steady_clock::time_point failedAt;
  static int failedAttempts = 0;
  static CoreState* ready = nullptr;

  if (state.load(std::memory_order_acquire) == InitState::Ready) return *ready;
  std::lock_guard lock(mutex);
  switch (state.load(std::memory_order_relaxed)) {
    case InitState::Ready:
      return *ready;
    case InitState::Failed:
      if (std::chrono::steady_clock::now() - failedAt < Core::kInitialisationRetryInterval)
        std::rethrow_exception(failure);
      break;
    case InitState::NotInitialised:
    case InitState::Initialising:
      break;
  }
  state.store(InitState::Initialising, std::memory_order_relaxed);
  try {
    auto made = std::make_unique<CoreState>();
    made->prefix = BuildPrefixTable();
    made->postfix = BuildPostfixTable();
    made->lyric = BuildLyricTable();
    made->converter = std::make_unique<KanaConverter>();
    ready = made.release();
    state.store(InitState::Ready, std::memory_order_release);
  } catch (...) {
    failure = std::current_exception();
    // Counted from the end of the attempt, so a slow failing attempt still
    // leaves the interval free of attempts.
    failedAt = std::chrono::steady_clock::now();
    ++failedAttempts;
    state.store(InitState::Failed, std::memory_order_release);
    LogInitialisationFailure(failure);
    throw;
  }
  if (failedAttempts > 0) LogRecovery(failedAttempts);
  return *ready;
}

void ReplaceAll(std::u16string& text, char16_t from, char16_t to) { std::replace(text.begin(), text.end(), from, to); }

// One stretch of a line without cut characters through the converter, its
// spaces protected on the way. Nothing when the conversion failed.
std::optional<std::u16string> ConvertStretch(const KanaConverter& converter, std::u16string text) {
  ReplaceAll(text, kSpace, kProtectedSpace);
  ConversionTask task = ConvertLineForCore(converter, std::move(text));
  task.Wait();
  if (!task.Succeeded()) return std::nullopt;
  std::u16string converted = task.Get();
  ReplaceAll(converted, kProtectedSpace, kSpace);
  return converted;
}

// A line that holds cut characters, from the first one at `firstCut` on: each
// stretch converted on its own, each cut character kept between them.
std::optional<std::u16string> ConvertAroundCuts(const KanaConverter& converter, std::u16string_view line,
                                                std::size_t firstCut) {
  std::u16string converted;
  converted.reserve(line.size() * 2);
  std::size_t start = 0;
  for (std::size_t cut = firstCut;; cut = line.find_first_of(kCutCharacters, start)) {
    const std::size_t end = cut == std::u16string_view::npos ? line.size() : cut;
    if (end > start) {
      std::optional<std::u16string> stretch =
          ConvertStretch(converter, std::u16string(line.substr(start, end - start)));
      if (!stretch) return std::nullopt;
      converted += *stretch;
    }
    if (cut == std::u16string_view::npos) return converted;
    converted.push_back(line[cut]);
    start = cut + 1;
  }
}

std::u16string_view ChooseSeparator(std::u16string_view text) {
  if (text.find(u"\r\n") != std::u16string_view::npos) return u"\r\n";
  if (text.find(u'\n') != std::u16string_view::npos) return u"\n";
  return u"\r";
}

std::vector<std::u16string> Split(std::u16string_view text, std::u16string_view separator) {
  std::vector<std::u16string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::u16string_view::npos; start = at + separator.size()) {
    lines.emplace_back(text.substr(start, at - start));
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

std::u16string Join(const std::vector<std::u16string>& lines, std::u16string_view separator) {
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + separator.size();
  std::u16string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += separator;
    joined += lines[i];
  }
  return joined;
}

}  // namespace

std::int32_t Core::Convert(std::vector<std::u16string>& lines, bool prefix, bool postfix, bool lyric) {
  std::int32_t missing = 0;
  for (auto& line : lines) {
    const CoreState& state = State();
    std::u16string buffer = line;
    if (prefix) Fix(buffer, state.prefix);

    // A failed stretch fails its line, which then stays as it came.
    const std::size_t firstCut = buffer.find_first_of(kCutCharacters);
    std::optional<std::u16string> result = firstCut == std::u16string::npos
                                               ? ConvertStretch(*state.converter, std::move(buffer))
                                               : ConvertAroundCuts(*state.converter, buffer, firstCut);
    if (!result) return -1;

    std::u16string& converted = *result;
    if (postfix) Fix(converted, state.postfix);
    if (lyric) Fix(converted, state.lyric);
    line = std::move(converted);
    missing += CountSubString(line, kEmptyReading);
  }
  return missing;
}

void Core::Fix(std::u16string& buffer, const ReplacementTable& table) {
  // A selector belongs to the character before it and must not hide a key.
  if (HoldsVariationSelector(buffer)) {
    FixAroundSelectors(buffer, table);
    return;
  }
  for (const auto& [key, value] : table) {
    std::size_t at = buffer.find(key);
    if (key.empty() || at == std::u16string::npos) continue;
    std::u16string replaced;
    replaced.reserve(buffer.size());
    std::size_t start = 0;
    for (; at != std::u16string::npos; at = buffer.find(key, start)) {
      replaced.append(buffer, start, at - start);
      replaced += value;
      start = at + key.size();
    }
    replaced.append(buffer, start);
    buffer = std::move(replaced);
  }
}

std::int32_t Core::CountSubString(std::u16string_view text, std::u16string_view sub) {
  if (text.empty() || sub.empty()) return 0;
  std::int32_t count = 0;
  for (std::size_t at = text.find(sub); at != std::u16string_view::npos; at = text.find(sub, at + sub.size())) {
    ++count;
  }
  return count;
}

void Core::UseLogger(std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard lock(loggerMutex);
  coreLogger = std::move(logger);
}

bool Core::IsReady() noexcept { return state.load(std::memory_order_acquire) == InitState::Ready; }

const ReplacementTable& Core::PrefixTable() { return State().prefix; }
const ReplacementTable& Core::PostfixTable() { return State().postfix; }
const ReplacementTable& Core::LyricTable() { return State().lyric; }
KanaConverter& Core::Converter() { return *State().converter; }

Output HandleConvert(const Input& i) {
  if (!i.Text) throw std::invalid_argument("the request has no Text to convert");
  std::u16string_view separator = ChooseSeparator(*i.Text);
  std::vector<std::u16string> lines = Split(*i.Text, separator);
  Output output;
  output.Code = Core::Convert(lines, i.Prefix, i.Postfix, i.Lyric);
  output.Text = Join(lines, separator);
  return output;
}

}  // namespace furigana
