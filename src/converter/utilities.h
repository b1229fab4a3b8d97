#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "converter/text_types.h"

namespace furigana {

// Character classes and script conversions on UTF-16 code units. Nothing is
// normalised. A surrogate code unit on its own belongs to no class; where a
// text is walked, a surrogate pair is read as the one character it encodes,
// so a kanji of the supplementary planes is a kanji. All members are stateless.
class Utilities {
 public:
  // Classes of one code unit; a surrogate is none of them.
  static bool IsHiragana(char16_t c) noexcept;
  static bool IsKatakana(char16_t c) noexcept;
  static bool IsKana(char16_t c) noexcept;
  static bool IsKanji(char16_t c) noexcept;
  static bool HasKana(std::u16string_view text) noexcept;

  // Whether a code point outside the Basic Multilingual Plane is a kanji: the
  // CJK unified ideographs extensions U+20000 to U+323AF, which hold the
  // compatibility supplement U+2F800 to U+2FA1F.
  static bool IsSupplementaryKanji(char32_t codePoint) noexcept;

  // The number of code units of the character that starts at `at`: 2 for a
  // surrogate pair, 1 for anything else (a lone surrogate included). Requires
  // at < text.size().
  static std::size_t CharacterLengthAt(std::u16string_view text, std::size_t at) noexcept;

  // Whether the character that starts at `at` is a kanji: a code unit by
  // IsKanji, a surrogate pair by the code point it encodes. False for the low
  // half of a pair. Requires at < text.size().
  static bool IsKanjiAt(std::u16string_view text, std::size_t at) noexcept;

  static std::u16string ToRawHiragana(std::u16string_view text);
  static std::u16string ToRawKatakana(std::u16string_view text);
  // The katakana twin of one code unit; any other unit as it is.
  static char16_t ToRawKatakana(char16_t unit) noexcept;
  // The same, appended to out.
  static void AppendRawHiragana(std::u16string_view text, std::u16string& out);
  static void AppendRawKatakana(std::u16string_view text, std::u16string& out);

  // The kind by the scripts the text holds; a surrogate pair that encodes a
  // kanji counts as kanji, any other pair as neither script.
  static TextType GetTextType(std::u16string_view text) noexcept;

  // Romaji of a kana text in the given system. Throws std::out_of_range
  // (naming the value) for a system without a table, unless the text is empty.
  static std::u16string ToRawRomaji(std::u16string_view text, RomajiSystem system);
};

}  // namespace furigana
