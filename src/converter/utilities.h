#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "converter/text_types.h"
#include "platform/text.h"

namespace furigana {

// Character classes and script conversions on UTF-16 code units. Nothing is
// normalised. A surrogate code unit on its own belongs to no class; where a
// text is walked, a surrogate pair is read as the one character it encodes,
// so a kanji of the supplementary planes is a kanji. All members are stateless.
class Utilities {
 public:
  // Classes of one code unit; a surrogate is none of them.
  static bool IsHiragana(char16_t c) noexcept { return InRange(c, kHiraganaFirst, kHiraganaLast); }
  static bool IsKatakana(char16_t c) noexcept { return InRange(c, kKatakanaFirst, kKatakanaLast); }
  static bool IsKana(char16_t c) noexcept { return IsHiragana(c) || IsKatakana(c); }
  static bool IsKanji(char16_t c) noexcept {
    // The unified ideographs, by far the most frequent, first.
    return InRange(c, 0x4E00, 0x9FCF)      // CJK unified ideographs, as far as the dictionary's era reaches
           || InRange(c, 0xF900, 0xFAFF)   // CJK compatibility ideographs
           || InRange(c, 0x3400, 0x4DBF);  // CJK unified ideographs extension A
  }
  static bool HasKana(std::u16string_view text) noexcept;
  // っ or ッ, which doubles the first letter of the romaji after it.
  static bool IsSmallTsu(char16_t c) noexcept { return c == kSmallTsuHiragana || c == kSmallTsuKatakana; }
  // Whether the text's last character, whatever variation selectors follow
  // it, is a small tsu. False for an empty text or one of selectors only.
  static bool EndsInSmallTsu(std::u16string_view text) noexcept;

  // Whether a code point outside the Basic Multilingual Plane is a kanji: the
  // CJK unified ideographs extensions U+20000 to U+323AF, which hold the
  // compatibility supplement U+2F800 to U+2FA1F. The span is taken whole, as
  // the blocks above are.
  static bool IsSupplementaryKanji(char32_t codePoint) noexcept {
    return codePoint >= 0x20000 && codePoint <= 0x323AF;
  }

  // The number of code units of the character that starts at `at`: 2 for a
  // surrogate pair, 1 for anything else (a lone surrogate included). Requires
  // at < text.size().
  static std::size_t CharacterLengthAt(std::u16string_view text, std::size_t at) noexcept {
    return IsSurrogatePairAt(text, at) ? 2 : 1;
  }

  // Whether the character that starts at `at` is a kanji: a code unit by
  // IsKanji, a surrogate pair by the code point it encodes. False for the low
  // half of a pair. Requires at < text.size().
  static bool IsKanjiAt(std::u16string_view text, std::size_t at) noexcept {
    if (IsSurrogatePairAt(text, at)) return IsSupplementaryKanji(CombineSurrogates(text[at], text[at + 1]));
    return IsKanji(text[at]);
  }

  static std::u16string ToRawHiragana(std::u16string_view text);
  static std::u16string ToRawKatakana(std::u16string_view text);
  // The katakana twin of one code unit; any other unit as it is.
  static char16_t ToRawKatakana(char16_t unit) noexcept {
    return InRange(unit, kShiftedHiraganaFirst, kShiftedHiraganaLast) ? static_cast<char16_t>(unit + kKatakanaOffset)
                                                                       : unit;
  }
  // The same, appended to out.
  static void AppendRawHiragana(std::u16string_view text, std::u16string& out);
  static void AppendRawKatakana(std::u16string_view text, std::u16string& out);

  // The kind by the scripts the text holds; a surrogate pair that encodes a
  // kanji counts as kanji, any other pair as neither script, so variation
  // selectors never change the kind.
  static TextType GetTextType(std::u16string_view text) noexcept;

  // Romaji of a kana text in the given system. Throws std::out_of_range
  // (naming the value) for a system without a table, unless the text is empty.
  static std::u16string ToRawRomaji(std::u16string_view text, RomajiSystem system);

 private:
  // Unicode blocks, bounds included.
  static constexpr char16_t kHiraganaFirst = 0x3040;
  static constexpr char16_t kHiraganaLast = 0x309F;
  static constexpr char16_t kKatakanaFirst = 0x30A0;
  static constexpr char16_t kKatakanaLast = 0x30FF;

  // The letters that have a twin in the other kana script, 0x60 apart.
  static constexpr char16_t kShiftedHiraganaFirst = 0x3041;  // ぁ
  static constexpr char16_t kShiftedHiraganaLast = 0x3096;   // ゖ
  static constexpr char16_t kShiftedKatakanaFirst = 0x30A1;  // ァ
  static constexpr char16_t kShiftedKatakanaLast = 0x30F6;   // ヶ
  static constexpr char16_t kKatakanaOffset = 0x60;

  static constexpr char16_t kSmallTsuHiragana = u'っ';
  static constexpr char16_t kSmallTsuKatakana = u'ッ';

  static constexpr bool InRange(char16_t unit, char16_t first, char16_t last) noexcept {
    return unit >= first && unit <= last;
  }

  // Appends the text, each unit in [first, last] moved by offset.
  static void AppendShifted(std::u16string_view text, char16_t first, char16_t last, int offset, std::u16string& out);
};

}  // namespace furigana
