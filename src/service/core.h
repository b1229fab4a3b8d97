#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/kana_converter.h"
#include "service/json_records.h"

namespace spdlog {
class logger;
}

namespace furigana {

// Literal replacements, applied entry by entry in this order.
using ReplacementTable = std::vector<std::pair<std::u16string, std::u16string>>;

// The conversion driver: the replacement tables and the one converter of the
// process, made by a one-time initialisation on first use and never released.
class Core {
 public:
  // Converts every line in place and returns the number of "()" left, or -1
  // as soon as the conversion of a line fails (that line and the later ones
  // stay as they came). Throws when the one-time initialisation fails; a
  // failed initialisation is tried again by a call that comes at least
  // kInitialisationRetryInterval after the last failure, and until then every
  // call throws the remembered failure.
  static std::int32_t Convert(std::vector<std::u16string>& lines, bool prefix, bool postfix, bool lyric);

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

// The line conversion that Core asks of its converter: hiragana readings in
// brackets after every kanji element. Kept in a unit of its own so a test
// binary can put a failing conversion in its place.
ConversionTask ConvertLineForCore(const KanaConverter& converter, std::u16string line);

// The handler of POST "/convert": cuts the text into lines, converts them and
// joins them again with the separator the text uses.
Output HandleConvert(const Input& i);

}  // namespace furigana
