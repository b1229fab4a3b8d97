#include "service/core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "analysis/unicode_text.h"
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
constexpr bool IsCutCharacter(char16_t unit) {
  return unit == u'\n' || unit == u'\r' || unit == u'\t' || unit == u'\v';
}

// The first cut character at or after start, or npos. Most units are past
// them all, so one comparison settles nearly every unit.
std::size_t FindCut(std::u16string_view line, std::size_t start) {
  for (std::size_t at = start; at < line.size(); ++at) {
    if (line[at] <= u'\r' && IsCutCharacter(line[at])) return at;
  }
  return std::u16string_view::npos;
}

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

// The stop check of the innermost StopScope on this thread.
thread_local const StopCheck* currentStop = nullptr;

// Replaced by UseLogger while any thread may be reading it to log a failure.
std::atomic<std::shared_ptr<spdlog::logger>> coreLogger;

void LogInitialisationFailure(const std::exception_ptr& failure) {
  const std::shared_ptr<spdlog::logger> logger = coreLogger.load();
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
  const std::shared_ptr<spdlog::logger> logger = coreLogger.load();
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

// A unit's bit in a filter of the first units of keys.
std::uint64_t FirstUnitBit(char16_t unit) { return std::uint64_t{1} << (unit & 63); }

// The bits of the first units of the table's keys: a unit without its bit
// set starts no key.
std::uint64_t FirstUnitFilter(const ReplacementTable& table) {
  std::uint64_t filter = 0;
  for (const auto& [key, value] : table) {
    if (!key.empty()) filter |= FirstUnitBit(key.front());
  }
  return filter;
}

// The first entry from `from` on whose key stands in the text, or the
// table's size when none does. One pass over the text in place of a search
// for every key: nearly every line holds none of them.
std::size_t NextKeyFound(std::u16string_view text, const ReplacementTable& table, std::size_t from,
                         std::uint64_t filter) {
  const auto mayStartKey = [filter](char16_t unit) { return (filter & FirstUnitBit(unit)) != 0; };
  std::size_t found = table.size();
  for (auto at = text.begin(); found > from; ++at) {
    at = std::find_if(at, text.end(), mayStartKey);
    if (at == text.end()) break;
    const std::u16string_view rest(at, text.end());
    for (std::size_t entry = from; entry < found; ++entry) {
      const std::u16string& key = table[entry].first;
      if (!key.empty() && key.front() == *at && rest.starts_with(key)) found = entry;
    }
  }
  return found;
}

// Whether Core::Fix with the table may change the text: a key stands in it,
// or a variation selector does (holdsSelectors), across which keys are matched.
bool MayChange(std::u16string_view text, const ReplacementTable& table, bool holdsSelectors) {
  return holdsSelectors || NextKeyFound(text, table, 0, FirstUnitFilter(table)) < table.size();
}

// Core::Fix, told whether the buffer holds a variation selector.
void FixKnowingSelectors(std::u16string& buffer, const ReplacementTable& table, bool holdsSelectors) {
  // A selector belongs to the character before it and must not hide a key.
  if (holdsSelectors) {
    FixAroundSelectors(buffer, table);
    return;
  }
  // Entry by entry, each on what the ones before it left; an entry whose key
  // stands nowhere in the buffer is passed over without a search of its own.
  const std::uint64_t filter = FirstUnitFilter(table);
  for (std::size_t entry = NextKeyFound(buffer, table, 0, filter); entry < table.size();
       entry = NextKeyFound(buffer, table, entry + 1, filter)) {
    const auto& [key, value] = table[entry];
    std::u16string replaced;
    // Room for one occurrence's value at least: most values are longer than
    // their keys, which fill in a reading.
    replaced.reserve(buffer.size() + value.size());
    std::size_t start = 0;
    for (std::size_t at = buffer.find(key); at != std::u16string::npos; at = buffer.find(key, start)) {
      replaced.append(buffer, start, at - start);
      replaced += value;
      start = at + key.size();
    }
    replaced.append(buffer, start);
    buffer = std::move(replaced);
  }
}

void ThrowIfStopped(const StopCheck& stop) {
  if (stop && stop()) throw ConversionStopped();
}

// What the shared converter writes for Core: hiragana readings in brackets
// after every kanji element.
std::u16string ConvertWithShared(const KanaConverter& converter, std::u16string_view stretch, const StopCheck& stop) {
  // Hepburn only shapes the romaji forms, which this layout does not write.
  return converter.ConvertHere(stretch, To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"(", u")", stop);
}

// One line's way through the driver: the prefix table, the cut characters,
// the space protection, the converter, then the postfix and lyric tables.
// It copies the line only where the line has something to change.
class LineConverter {
 public:
  // `convert` none: the shared converter.
  LineConverter(const CoreState& state, bool prefix, bool postfix, bool lyric, const StretchConversion& convert)
      : state_(state), prefix_(prefix), postfix_(postfix), lyric_(lyric), convert_(convert) {}

  // The converted line, or nothing when one of its stretches failed, which
  // fails the whole line. Throws ConversionStopped when `stop` says so.
  std::optional<std::u16string> Convert(std::u16string_view line, const StopCheck& stop) const {
    ThrowIfStopped(stop);
    // The tables hold no selector and the converter writes every selector of
    // a stretch in its place, adding none: what one look at the line finds
    // holds for every fix of it.
    const bool holdsSelectors = (prefix_ || postfix_ || lyric_) && HoldsVariationSelector(line);
    std::u16string fixed;
    if (prefix_ && MayChange(line, state_.prefix, holdsSelectors)) {
      fixed.assign(line);
      FixKnowingSelectors(fixed, state_.prefix, holdsSelectors);
      line = fixed;
    }
    std::u16string converted;
    std::size_t start = 0;
    for (;;) {
      const std::size_t cut = FindCut(line, start);
      const std::size_t end = cut == std::u16string_view::npos ? line.size() : cut;
      if (end > start) {
        if (start > 0) ThrowIfStopped(stop);
        std::optional<std::u16string> stretch = ConvertStretch(line.substr(start, end - start), stop);
        if (!stretch) return std::nullopt;
        if (converted.empty()) {
          converted = std::move(*stretch);
        } else {
          converted += *stretch;
        }
      }
      if (cut == std::u16string_view::npos) break;
      converted.push_back(line[cut]);
      start = cut + 1;
    }
    if (postfix_) FixKnowingSelectors(converted, state_.postfix, holdsSelectors);
    if (lyric_) FixKnowingSelectors(converted, state_.lyric, holdsSelectors);
    return converted;
  }

 private:
  // One stretch through the converter, its spaces protected on the way.
  std::optional<std::u16string> ConvertStretch(std::u16string_view stretch, const StopCheck& stop) const {
    std::u16string disguised;
    if (stretch.find(kSpace) != std::u16string_view::npos) {
      disguised.assign(stretch);
      ReplaceAll(disguised, kSpace, kProtectedSpace);
      stretch = disguised;
    }
    std::u16string converted;
    try {
      converted = convert_ ? convert_(stretch, stop) : ConvertWithShared(*state_.converter, stretch, stop);
    } catch (const ConversionStopped&) {
      throw;
    } catch (...) {
      // A conversion that fails is an answer (-1), not an error of the request.
      return std::nullopt;
    }
    ReplaceAll(converted, kProtectedSpace, kSpace);
    return converted;
  }

  const CoreState& state_;
  bool prefix_;
  bool postfix_;
  bool lyric_;
  const StretchConversion& convert_;
};

std::u16string_view ChooseSeparator(std::u16string_view text) {
  if (text.find(u"\r\n") != std::u16string_view::npos) return u"\r\n";
  if (text.find(u'\n') != std::u16string_view::npos) return u"\n";
  return u"\r";
}

// A text up to this many code units converts on the caller's thread alone:
// handing it to another thread costs more than it saves. Longer texts go to
// the pool in batches of whole lines of about this size, small enough that a
// text of some pages spreads over every core and large enough that a batch of
// short lines is worth a task.
constexpr std::size_t kBatchUnits = 512;
// Batches queued or under way at once, per pool thread: enough that no pool
// thread waits while the caller takes the results in order, and few enough
// that the converted text waiting for its turn stays small beside the answer.
constexpr std::size_t kBatchesPerPoolThread = 4;

// A run of whole lines of the text, [Begin, End), and what became of them.
struct Batch {
  std::size_t Index = 0;
  std::size_t Begin = 0;
  std::size_t End = 0;  // at a separator, or the end of the text
  std::u16string Converted;  // the lines converted, with the separator between them
  std::size_t LinesConverted = 0;
  std::int32_t Missing = 0;
  std::size_t FailedAt = std::u16string_view::npos;  // where the first failed line starts in the text
  bool Stopped = false;
};

// What the batches of one text share.
struct TextConversion {
  std::u16string_view Text;
  std::u16string_view Separator;
  const LineConverter& Lines;
  const StopCheck& Stop;
  // Set when the caller's check said so, or when the caller leaves early.
  std::atomic<bool> Stopped{false};
  // The first batch with a failed line: the lines after it come back as
  // received, so later batches need not be converted.
  std::atomic<std::size_t> FirstFailedBatch{std::numeric_limits<std::size_t>::max()};

  void NoteFailure(std::size_t batch) {
    std::size_t first = FirstFailedBatch.load(std::memory_order_relaxed);
    while (batch < first && !FirstFailedBatch.compare_exchange_weak(first, batch, std::memory_order_relaxed)) {
    }
  }
};

// The end of a batch that starts at `begin`: the first separator at least
// kBatchUnits further on, or the end of the text.
std::size_t BatchEnd(std::u16string_view text, std::u16string_view separator, std::size_t begin) {
  if (text.size() - begin <= kBatchUnits) return text.size();
  const std::size_t at = text.find(separator, begin + kBatchUnits);
  return at == std::u16string_view::npos ? text.size() : at;
}

// Converts the lines of the batch in order, up to the first that fails.
// Throws ConversionStopped when the caller's check says so, the caller left,
// or an earlier batch failed.
void ConvertBatch(TextConversion& conversion, Batch& batch) {
  const StopCheck stop = [&conversion, index = batch.Index] {
    if (conversion.Stopped.load(std::memory_order_relaxed)) return true;
    if (conversion.FirstFailedBatch.load(std::memory_order_relaxed) < index) return true;
    if (!conversion.Stop || !conversion.Stop()) return false;
    conversion.Stopped.store(true, std::memory_order_relaxed);
    return true;
  };
  const std::u16string_view text = conversion.Text;
  const std::u16string_view separator = conversion.Separator;
  for (std::size_t start = batch.Begin;;) {
    const std::size_t end = std::min(text.find(separator, start), batch.End);
    std::optional<std::u16string> line = conversion.Lines.Convert(text.substr(start, end - start), stop);
    if (!line) {
      batch.FailedAt = start;
      conversion.NoteFailure(batch.Index);
      return;
    }
    batch.Missing += Core::CountSubString(*line, kEmptyReading);
    if (batch.LinesConverted > 0) {
      batch.Converted += separator;
      batch.Converted += *line;
    } else {
      batch.Converted = std::move(*line);
    }
    ++batch.LinesConverted;
    if (end == batch.End) return;
    start = end + separator.size();
  }
}

// The answer's text, built batch by batch in the text's order.
class Answer {
 public:
  Answer(std::u16string_view text, std::u16string_view separator) : text_(text), separator_(separator) {}

  // Adds a batch's lines; false once a line has failed and the rest of the
  // text has been added as received.
  bool Take(Batch& batch) {
    if (batch.Stopped) throw ConversionStopped();
    missing_ += batch.Missing;
    if (batch.LinesConverted > 0) {
      if (anyLine_) {
        joined_ += separator_;
        joined_ += batch.Converted;
      } else {
        // A text of one batch, one long line above all, keeps its conversion as it is.
        joined_ = std::move(batch.Converted);
      }
      anyLine_ = true;
      batch.Converted = {};
    }
    if (batch.FailedAt == std::u16string_view::npos) return true;
    if (anyLine_) joined_ += separator_;
    joined_ += text_.substr(batch.FailedAt);
    failed_ = true;
    return false;
  }

  Output Finish() {
    Output output;
    output.Code = failed_ ? -1 : missing_;
    output.Text = std::move(joined_);
    return output;
  }

 private:
  std::u16string_view text_;
  std::u16string_view separator_;
  std::u16string joined_;
  bool anyLine_ = false;
  bool failed_ = false;
  std::int32_t missing_ = 0;
};

// The batches of a long text on the pool, taken in order as they end. Each
// pool thread takes the next batch that is due; the caller, waiting for the
// oldest, runs it itself when no pool thread has started it yet.
void ConvertOnPool(TextConversion& conversion, Answer& answer) {
  struct InFlight {
    std::unique_ptr<Batch> batch;
    PoolTask task;
  };
  std::deque<InFlight> inFlight;
  // However this ends, no task may outlive the text and the batch it works on.
  struct Drain {
    TextConversion& conversion;
    std::deque<InFlight>& inFlight;
    ~Drain() {
      conversion.Stopped.store(true, std::memory_order_relaxed);
      for (auto& entry : inFlight) entry.task.Wait();
    }
  } drain{conversion, inFlight};

  const std::u16string_view text = conversion.Text;
  const std::size_t window = kBatchesPerPoolThread * PoolThreads();
  std::size_t next = 0;  // where the next batch starts; past the text's end when none is left
  std::size_t index = 0;
  auto launch = [&] {
    while (inFlight.size() < window && next <= text.size()) {
      auto batch = std::make_unique<Batch>();
      batch->Index = index++;
      batch->Begin = next;
      batch->End = BatchEnd(text, conversion.Separator, next);
      next = batch->End + conversion.Separator.size();
      Batch& work = *batch;
      PoolTask task = RunOnPool([&conversion, &work] {
        try {
          ConvertBatch(conversion, work);
        } catch (const ConversionStopped&) {
          work.Stopped = true;
        }
      });
      inFlight.push_back({std::move(batch), std::move(task)});
    }
  };
  launch();
  while (!inFlight.empty()) {
    InFlight& oldest = inFlight.front();
    if (std::exception_ptr error = oldest.task.Error()) std::rethrow_exception(error);
    if (!answer.Take(*oldest.batch)) return;
    inFlight.pop_front();
    launch();
  }
}

}  // namespace

std::int32_t Core::Convert(std::vector<std::u16string>& lines, bool prefix, bool postfix, bool lyric,
                          const ConversionHooks& hooks) {
  // A list without lines leaves the initialisation to a call that needs it.
  if (lines.empty()) return 0;
  const LineConverter converter(State(), prefix, postfix, lyric, hooks.Convert);
  std::int32_t missing = 0;
  for (auto& line : lines) {
    std::optional<std::u16string> converted = converter.Convert(line, hooks.Stop);
    if (!converted) return -1;
    missing += CountSubString(*converted, kEmptyReading);
    line = std::move(*converted);
  }
  return missing;
}

void Core::Fix(std::u16string& buffer, const ReplacementTable& table) {
  FixKnowingSelectors(buffer, table, HoldsVariationSelector(buffer));
}

std::int32_t Core::CountSubString(std::u16string_view text, std::u16string_view sub) {
  if (text.empty() || sub.empty()) return 0;
  std::int32_t count = 0;
  for (std::size_t at = text.find(sub); at != std::u16string_view::npos; at = text.find(sub, at + sub.size())) {
    ++count;
  }
  return count;
}

void Core::UseLogger(std::shared_ptr<spdlog::logger> logger) { coreLogger.store(std::move(logger)); }

bool Core::IsReady() noexcept { return state.load(std::memory_order_acquire) == InitState::Ready; }

const ReplacementTable& Core::PrefixTable() { return State().prefix; }
const ReplacementTable& Core::PostfixTable() { return State().postfix; }
const ReplacementTable& Core::LyricTable() { return State().lyric; }
KanaConverter& Core::Converter() { return *State().converter; }

StopScope::StopScope(StopCheck stop) : stop_(std::move(stop)), outer_(currentStop) { currentStop = &stop_; }

StopScope::~StopScope() { currentStop = outer_; }

const StopCheck* StopScope::Current() noexcept { return currentStop; }

Output HandleConvert(const Input& i) {
  ConversionHooks hooks;
  if (const StopCheck* stop = StopScope::Current()) hooks.Stop = *stop;
  return HandleConvertWith(i, hooks);
}

Output HandleConvertWith(const Input& i, const ConversionHooks& hooks) {
  if (!i.Text) throw std::invalid_argument("the request has no Text to convert");
  // Lines are cut out of the request's text as views: the text is the one
  // copy of the request, and the answer the one copy of the result.
  const std::u16string_view text = *i.Text;
  const std::u16string_view separator = ChooseSeparator(text);
  // Every text has a line, if an empty one, so the initialisation runs here.
  const LineConverter lines(State(), i.Prefix, i.Postfix, i.Lyric, hooks.Convert);
  TextConversion conversion{text, separator, lines, hooks.Stop};
  Answer answer(text, separator);
  if (text.size() <= kBatchUnits) {
    Batch whole;
    whole.End = text.size();
    ConvertBatch(conversion, whole);
    answer.Take(whole);
  } else {
    ConvertOnPool(conversion, answer);
  }
  return answer.Finish();
}

}  // namespace furigana
