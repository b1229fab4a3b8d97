#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/kana_converter.h"
#include "service/json_records.h"

namespace furigana {

// Literal replacements, applied entry by entry in this order.
using ReplacementTable = std::vector<std::pair<std::u16string, std::u16string>>;

// The conversion driver: the replacement tables and the one converter of the
// process, made by a one-time initialisation on first use and never released.
class Core {
 public:
  // Converts every line in place and returns the number of "()" left, or -1
  // as soon as the conversion of a line fails (that line and the later ones
  // stay as they came). Throws when the one-time initialisation fails, then
  // and on every later call.
  static std::int32_t Convert(std::vector<std::u16string>& lines, bool prefix, bool postfix, bool lyric);

  // Replaces, entry by entry, every non-overlapping occurrence of the key.
  static void Fix(std::u16string& buffer, const ReplacementTable& table);

  // Non-overlapping occurrences of sub in text; 0 when either is empty.
  static std::int32_t CountSubString(std::u16string_view text, std::u16string_view sub);

  // Whether the one-time initialisation has run and succeeded.
  static bool IsReady() noexcept;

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
