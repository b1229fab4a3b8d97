#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/conversion_task.h"
#include "converter/kana_converter.h"
#include "service/json_records.h"

namespace spdlog {
class logger;
}

namespace furigana {

// Literal replacements, applied entry by entry in this order.
using ReplacementTable = std::vector<std::pair<std::u16string, std::u16string>>;

// Converts one stretch of a line (no line feed, carriage return, tab or
// vertical tab in it; its spaces disguised as carriage returns) and returns
// what the converter wrote for it. Throws when the stretch cannot be
// converted, ConversionStopped when `stop` says so. Called from several
// threads at once when a request's lines convert side by side.
using StretchConversion = std::function<std::u16string(std::u16string_view stretch, const StopCheck& stop)>;

// What a caller may hand the driver besides the text.
struct ConversionHooks {
  // Asked before each line and each stretch, and between the pieces of a long
  // line, from whichever thread converts it; none: the conversion runs to its end.
  StopCheck Stop;
  // None: the shared converter, with hiragana readings in brackets after
  // every kanji element.
  StretchConversion Convert;
};

// The conversion driver: the replacement tables and the one converter of the
// process, made by a one-time initialisation on first use and never released.
class Core {
 public:
  // Converts every line in place, one after another, and returns the number
  // of "()" left, or -1 as soon as the conversion of a line fails (that line
  // and the later ones stay as they came). Throws ConversionStopped when
  // hooks.Stop says so, the lines before the current one converted. Throws
  // when the one-time initialisation fails; a failed initialisation is tried
  // again by a call that comes at least kInitialisationRetryInterval after the
  // last failure, and until then every call throws the remembered failure.
  static std::int32_t Convert(std::vector<std::u16string>& lines, bool prefix, bool postfix, bool lyric,
                              const ConversionHooks& hooks = {});

  // Replaces, entry by entry, every non-overlapping occurrence of the key.
  // Variation selectors in the buffer hide no occurrence and stay right after
  // their characters (FixAroundSelectors).
  static void Fix(std::u16string& buffer, const ReplacementTable& table);

  // Non-overlapping occurrences of sub in text; 0 when either is empty.
  static std::int32_t CountSubString(std::u16string_view text, std::u16string_view sub);

  // Whether the one-time initialisation has run and succeeded.
  static bool IsReady() noexcept;

  // Where the initialisation's failures (Error) and its recovery
  // (Information) are logged; nowhere until a logger is handed over.
  static void UseLogger(std::shared_ptr<spdlog::logger> logger);

  // How long a failed initialisation is kept before a call tries again: a
  // failure that needs a moment to clear (descriptors run out in a flood of
  // connections) is not final, and a lasting one costs one attempt a second.
  static constexpr std::chrono::seconds kInitialisationRetryInterval{1};

  static const ReplacementTable& PrefixTable();
  static const ReplacementTable& PostfixTable();
  static const ReplacementTable& LyricTable();
  static KanaConverter& Converter();
};

// Makes `stop` the stop check of HandleConvert on this thread for as long as
// it lives. The endpoint's handler is a function of the request's Input alone;
// whether the client is still there is the connection's to tell, and the
// check travels beside the call this way. Must not outlive a suspension of
// the coroutine that made it.
class StopScope {
 public:
  explicit StopScope(StopCheck stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

  // The stop check of the innermost scope on this thread, or null.
  static const StopCheck* Current() noexcept;

 private:
  StopCheck stop_;
  const StopCheck* outer_;
};

// The handler of POST "/convert": cuts the text into lines, converts them and
// joins them again with the separator the text uses. A text of more than a
// few thousand code units has its lines converted side by side on the
// conversion pool; the answer is the same as one line after another. Throws
// ConversionStopped when the stop check of this thread's StopScope says so.
Output HandleConvert(const Input& i);

// HandleConvert with the hooks given in place of the thread's stop check and
// the shared converter.
Output HandleConvertWith(const Input& i, const ConversionHooks& hooks);

}  // namespace furigana
