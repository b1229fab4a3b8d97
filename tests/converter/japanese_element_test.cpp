#include "converter/japanese_element.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace furigana {
namespace {

// An element keeps its reading and pronunciation as given and makes the
// other forms when they are asked for; these are the values that making all
// of them up front gave.
struct FormsCase {
  std::u16string text, reading, pronunciation;
  TextType kind;
  RomajiSystem system;
  std::u16string hiraganaReading, hiraganaPronunciation, romajiReading, romajiPronunciation;
};

TEST(JapaneseElementTest, FormsMadeWhenAskedForHoldTheirValues) {
  const std::vector<FormsCase> cases = {
      // pronounced as read: both forms come from the one reading
      {u"東京", u"トウキョウ", u"トウキョウ", TextType::PureKanji, RomajiSystem::Hepburn, u"とうきょう", u"とうきょう",
       u"toukyou", u"toukyou"},
      // pronounced otherwise: each form from its own source
      {u"母", u"カア", u"カー", TextType::PureKanji, RomajiSystem::Hepburn, u"かあ", u"かー", u"kaa", u"kā"},
      {u"は", u"ハ", u"ワ", TextType::PureKana, RomajiSystem::Nippon, u"は", u"わ", u"ha", u"wa"},
      // the element's own system
      {u"禁煙", u"キンエン", u"キンエン", TextType::PureKanji, RomajiSystem::Passport, u"きんえん", u"きんえん", u"kinen",
       u"kinen"},
      {u"禁煙", u"キンエン", u"キンエン", TextType::PureKanji, RomajiSystem::Nippon, u"きんえん", u"きんえん", u"kin'en",
       u"kin'en"},
      // neither kanji nor kana: every form as given, katakana included
      {u"、", u"、", u"、", TextType::Others, RomajiSystem::Hepburn, u"、", u"、", u"、", u"、"},
      {u"カナ", u"カナ", u"", TextType::Others, RomajiSystem::Hepburn, u"カナ", u"", u"カナ", u""},
      // a kanji the dictionary lacks
      {u"遙", u"", u"", TextType::PureKanji, RomajiSystem::Hepburn, u"", u"", u"", u""},
  };
  for (const FormsCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " read " + testing::PrintToString(c.reading) + " system " +
                 std::to_string(static_cast<int>(c.system)));
    // Asked for in either order, from the element and from a copy.
    const JapaneseElement element(c.text, c.reading, c.pronunciation, c.kind, c.system);
    EXPECT_EQ(element.RomajiPronunciation(), c.romajiPronunciation);
    EXPECT_EQ(element.HiraganaPronunciation(), c.hiraganaPronunciation);
    EXPECT_EQ(element.HiraganaReading(), c.hiraganaReading);
    EXPECT_EQ(element.RomajiReading(), c.romajiReading);
    const JapaneseElement copy = element;
    EXPECT_EQ(copy.HiraganaReading(), c.hiraganaReading);
    EXPECT_EQ(copy.RomajiPronunciation(), c.romajiPronunciation);

    EXPECT_EQ(element.Surface, c.text);
    EXPECT_EQ(element.KatakanaReading(), c.reading);
    EXPECT_EQ(element.KatakanaPronunciation(), c.pronunciation);
    std::u16string appended = u"前";
    element.AppendHiraganaReading(appended);
    EXPECT_EQ(appended, u"前" + c.hiraganaReading);
  }
}

TEST(JapaneseElementTest, SystemWithoutATableFailsWhenThereIsRomajiToMake) {
  const auto unknown = static_cast<RomajiSystem>(5);
  EXPECT_THROW(JapaneseElement(u"東", u"ヒガシ", u"ヒガシ", TextType::PureKanji, unknown), std::out_of_range);
  EXPECT_THROW(JapaneseElement(u"東", u"", u"ヒガシ", TextType::PureKanji, unknown), std::out_of_range);
  EXPECT_THROW(JapaneseElement(u"は", u"ハ", TextType::PureKana, unknown), std::out_of_range);
  // Nothing to romanise: no table needed.
  EXPECT_NO_THROW(JapaneseElement(u"遙", u"", u"", TextType::PureKanji, unknown));
  EXPECT_NO_THROW(JapaneseElement(u"、", u"、", u"、", TextType::Others, unknown));
}

}  // namespace
}  // namespace furigana
