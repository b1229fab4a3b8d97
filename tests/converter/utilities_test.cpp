#include "converter/utilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace furigana {
namespace {

enum class UnitClass { Neither, Hiragana, Katakana, Kanji };

struct ClassCase {
  char16_t unit;
  UnitClass expected;
};

TEST(UtilitiesClassesTest, BlocksAndTheirBounds) {
  const std::vector<ClassCase> cases = {
      // kana blocks and what lies on either side of them
      {0x303F, UnitClass::Neither},
      {0x3040, UnitClass::Hiragana},  // unassigned, but in the block
      {u'あ', UnitClass::Hiragana},
      {0x3099, UnitClass::Hiragana},  // combining voicing sign
      {u'ゝ', UnitClass::Hiragana},
      {0x309F, UnitClass::Hiragana},
      {0x30A0, UnitClass::Katakana},
      {u'ア', UnitClass::Katakana},
      {u'ヶ', UnitClass::Katakana},
      {u'・', UnitClass::Katakana},
      {u'ー', UnitClass::Katakana},
      {0x30FF, UnitClass::Katakana},
      {0x3100, UnitClass::Neither},
      // CJK symbols that look like kanji or kana but are neither
      {u'々', UnitClass::Neither},
      {u'〆', UnitClass::Neither},
      {u'〇', UnitClass::Neither},
      {0x3000, UnitClass::Neither},
      {u'「', UnitClass::Neither},
      // half-width katakana, full-width Latin and digits, ASCII
      {0xFF65, UnitClass::Neither},
      {u'ｶ', UnitClass::Neither},
      {0xFF9F, UnitClass::Neither},
      {u'Ａ', UnitClass::Neither},
      {u'１', UnitClass::Neither},
      {u'a', UnitClass::Neither},
      // the three kanji ranges
      {0x4DFF, UnitClass::Neither},
      {0x4E00, UnitClass::Kanji},
      {u'漢', UnitClass::Kanji},
      {0x9FCF, UnitClass::Kanji},
      {0x9FD0, UnitClass::Neither},
      {0xF8FF, UnitClass::Neither},
      {0xF900, UnitClass::Kanji},
      {0xFAFF, UnitClass::Kanji},
      {0xFB00, UnitClass::Neither},
      {0x33FF, UnitClass::Neither},
      {0x3400, UnitClass::Kanji},
      {0x4DBF, UnitClass::Kanji},
      {0x4DC0, UnitClass::Neither},
      // the two halves of 𠀋 U+2000B, a kanji of a supplementary plane
      {0xD840, UnitClass::Neither},
      {0xDC0B, UnitClass::Neither},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uppercase << static_cast<int>(c.unit));
    const bool hiragana = c.expected == UnitClass::Hiragana;
    const bool katakana = c.expected == UnitClass::Katakana;
    EXPECT_EQ(Utilities::IsHiragana(c.unit), hiragana);
    EXPECT_EQ(Utilities::IsKatakana(c.unit), katakana);
    EXPECT_EQ(Utilities::IsKana(c.unit), hiragana || katakana);
    EXPECT_EQ(Utilities::IsKanji(c.unit), c.expected == UnitClass::Kanji);
  }
}

// Where a text is walked, a surrogate pair is the character it encodes.
TEST(UtilitiesClassesTest, SurrogatePairsAreReadAsCodePoints) {
  struct PairCase {
    std::u16string text;
    std::size_t length;  // of the character at the start
    bool kanji;
  };
  const std::vector<PairCase> cases = {
      {u"\U0001FFFF", 2, false},
      {u"\U00020000", 2, true},   // first of extension B
      {u"\U00020B9F", 2, true},   // 𠮟
      {u"\U0002A6DF", 2, true},   // last of extension B
      {u"\U0002F800", 2, true},   // compatibility supplement
      {u"\U0002FA1F", 2, true},
      {u"\U00030000", 2, true},   // extension G
      {u"\U000323AF", 2, true},   // last of extension H
      {u"\U000323B0", 2, false},
      {u"\U0001F600", 2, false},  // an emoji
      {u"\xD842", 1, false},      // a high half at the end
      {u"\xD842" u"a", 1, false},  // a high half before something else
      {u"\xDF9F\xD842", 1, false},  // halves in the wrong order
      {u"漢", 1, true},
      {u"か", 1, false},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Utilities::CharacterLengthAt(c.text, 0), c.length);
    EXPECT_EQ(Utilities::IsKanjiAt(c.text, 0), c.kanji);
  }
  // The low half of a pair is not a character of its own.
  EXPECT_FALSE(Utilities::IsKanjiAt(u"\U00020B9F", 1));
  EXPECT_EQ(Utilities::CharacterLengthAt(u"漢\U00020B9F", 1), 2u);
}

TEST(UtilitiesClassesTest, HasKanaLooksAtEveryCodeUnit) {
  const std::vector<std::pair<std::u16string, bool>> cases = {
      {u"", false},     {u"漢字", false}, {u"ｶﾀｶﾅ", false}, {u"abc々", false},
      {u"漢字ー", true}, {u"abcあ", true}, {u"・", true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Utilities::HasKana(text), expected) << testing::PrintToString(text);
  }
}

// The last character decides, whatever selectors of either block follow it.
TEST(UtilitiesClassesTest, EndsInSmallTsuLooksPastSelectors) {
  const std::vector<std::pair<std::u16string, bool>> cases = {
      {u"", false},
      {u"待っ", true},
      {u"ヨッ", true},
      {u"待つ", false},           // a full-size tsu
      {u"ッて", false},           // a small tsu, not last
      {u"っ\uFE00", true},
      {u"ッ\U000E0100\uFE0F", true},
      {u"つ\uFE00", false},
      {u"\uFE00", false},        // a selector with no character before it
      {u"っ\uFE10", false},      // the unit after the first block is no selector
      {u"っ\U000E01F0", false},  // nor the code point after the second
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Utilities::EndsInSmallTsu(text), expected) << testing::PrintToString(text);
  }
}

struct ShiftCase {
  std::u16string text;
  std::u16string hiragana;
  std::u16string katakana;
};

TEST(UtilitiesShiftTest, EachShiftMovesOnlyItsOwnRange) {
  const std::vector<ShiftCase> cases = {
      {u"", u"", u""},
      {u"カタカナ", u"かたかな", u"カタカナ"},
      {u"ひらがな", u"ひらがな", u"ヒラガナ"},
      // the long-vowel sign is no letter and stays katakana
      {u"ヴァー", u"ゔぁー", u"ヴァー"},
      // first and last letter of each range
      {u"ァヶ", u"ぁゖ", u"ァヶ"},
      {u"ぁゖ", u"ぁゖ", u"ァヶ"},
      // katakana without a hiragana letter
      {u"゠ヷヸヹヺ・ヽヾヿ", u"゠ヷヸヹヺ・ヽヾヿ", u"゠ヷヸヹヺ・ヽヾヿ"},
      // hiragana block outside the letters: U+3040, combining signs, ゝ ゞ ゟ
      {u"\u3040\u3099\u309Aゝゞゟ", u"\u3040\u3099\u309Aゝゞゟ", u"\u3040\u3099\u309Aゝゞゟ"},
      // a combining voicing sign stays a code unit of its own
      {u"か\u3099", u"か\u3099", u"カ\u3099"},
      {u"abc１２漢字々", u"abc１２漢字々", u"abc１２漢字々"},
      {u"ｶﾀｶﾅ", u"ｶﾀｶﾅ", u"ｶﾀｶﾅ"},
      {u"\U0002000Bか", u"\U0002000Bか", u"\U0002000Bカ"},
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Utilities::ToRawHiragana(c.text), c.hiragana);
    EXPECT_EQ(Utilities::ToRawKatakana(c.text), c.katakana);
    // Appended after what the output holds already, which stays as it was.
    std::u16string hiragana = u"ア";
    Utilities::AppendRawHiragana(c.text, hiragana);
    EXPECT_EQ(hiragana, u"ア" + c.hiragana);
    std::u16string katakana = u"あ";
    Utilities::AppendRawKatakana(c.text, katakana);
    EXPECT_EQ(katakana, u"あ" + c.katakana);
    // Unit by unit, the same shift.
    std::u16string units;
    for (char16_t unit : c.text) units.push_back(Utilities::ToRawKatakana(unit));
    EXPECT_EQ(units, c.katakana);
  }
}

TEST(UtilitiesTextTypeTest, KindsByTheScriptsSeen) {
  const std::vector<std::pair<std::u16string, TextType>> cases = {
      {u"", TextType::Others},
      {u"abc", TextType::Others},
      {u"々", TextType::Others},
      {u"ｶﾀｶﾅ", TextType::Others},
      {u"\U0001F600", TextType::Others},
      {u"\xD842", TextType::Others},  // a lone half is no character of either script
      {u"、。", TextType::Others},
      {u"漢字", TextType::PureKanji},
      {u"人々", TextType::PureKanji},
      {u"漢字123", TextType::PureKanji},
      {u"\U0002000B漢", TextType::PureKanji},
      {u"\U0002000B", TextType::PureKanji},
      {u"\U00029E3D", TextType::PureKanji},
      {u"\U0001F600か", TextType::PureKana},
      {u"\xD842か", TextType::PureKana},
      {u"\U00020B9Fられた", TextType::KanjiKanaMixed},
      {u"ひらがな", TextType::PureKana},
      {u"カタカナー", TextType::PureKana},
      {u"・", TextType::PureKana},
      {u"かなabc", TextType::PureKana},
      {u"食べる", TextType::KanjiKanaMixed},
      {u"お母さん", TextType::KanjiKanaMixed},
      {u"漢abcか", TextType::KanjiKanaMixed},
      // variation selectors, of either block, count for neither script
      {u"\uFE00\U000E0100", TextType::Others},
      {u"葛\U000E0100", TextType::PureKanji},
      {u"か\uFE00", TextType::PureKana},
      {u"葛\uFE00か\U000E01EF", TextType::KanjiKanaMixed},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Utilities::GetTextType(text), expected) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace furigana
