#pragma once

#include <string>
#include <string_view>

#include "converter/text_types.h"

namespace furigana {

// Character classes and script conversions on UTF-16 code units. Nothing is
// normalised and surrogates belong to no class. All members are stateless.
class Utilities {
 public:
  static bool IsHiragana(char16_t c) noexcept;
  static bool IsKatakana(char16_t c) noexcept;
  static bool IsKana(char16_t c) noexcept;
  static bool IsKanji(char16_t c) noexcept;
  static bool HasKana(std::u16string_view text) noexcept;

  static std::u16string ToRawHiragana(std::u16string_view text);
  static std::u16string ToRawKatakana(std::u16string_view text);

  static TextType GetTextType(std::u16string_view text) noexcept;

  // Romaji of a kana text in the given system. Throws std::out_of_range
  // (naming the value) for a system without a table, unless the text is empty.
  static std::u16string ToRawRomaji(std::u16string_view text, RomajiSystem system);
};

}  // namespace furigana
