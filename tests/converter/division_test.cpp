#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "converter/division.h"
#include "converter/utilities.h"

namespace furigana {
namespace {

// The service's line form: a kanji element followed by its reading in brackets.
std::u16string LineForm(const Division& division) {
  std::u16string line;
  for (const auto& element : division) {
    line += element.Surface;
    if (element.Kind == TextType::PureKanji) line += u"(" + element.HiraganaReading() + u")";
  }
  return line;
}

Division Make(std::u16string_view surface, std::u16string_view reading, std::u16string_view pronunciation) {
  return Division(surface, reading, pronunciation, Utilities::GetTextType(surface), RomajiSystem::Hepburn);
}

struct SplitCase {
  std::u16string surface, reading, pronunciation;
  std::u16string line;
};

TEST(DivisionTest, LaysTheReadingOverTheKanji) {
  const std::vector<SplitCase> cases = {
      {u"話す", u"ハナス", u"ハナス", u"話(はな)す"},
      {u"取り出す", u"トリダス", u"トリダス", u"取(と)り出(だ)す"},
      {u"取っ組み合い", u"トックミアイ", u"トックミアイ", u"取(と)っ組(く)み合(あ)い"},
      {u"書き換える", u"カキカエル", u"カキカエル", u"書(か)き換(か)える"},
      {u"お母さん", u"オカアサン", u"オカーサン", u"お母(かあ)さん"},
      {u"言う", u"イウ", u"ユウ", u"言(い)う"},
      {u"霞ヶ関", u"カスミガセキ", u"カスミガセキ", u"霞ヶ関(かすみがせき)"},
      {u"仰ケ返り", u"ムケガエリ", u"ムケガエリ", u"仰ケ返(むけがえ)り"},
      // Middles of other shapes follow the same steps.
      {u"当たり前", u"アタリマエ", u"アタリマエ", u"当(あ)たり前()"},
      {u"生まれ変わる", u"ウマレカワル", u"ウマレカワル", u"生(う)まれ変()わる"},
      {u"引き出物", u"ヒキデモノ", u"ヒキデモノ", u"引(ひ)き出(でもの)物(でもの)"},
      {u"聞き手", u"キキテ", u"キキテ", u"聞()き手(きて)"},
      // A classical spelling whose kana never occurs in the reading: the
      // middle is read as a whole instead of failing the line.
      {u"追ひ廻す", u"オイマワス", u"オイマワス", u"追ひ廻(おいまわ)す"},
      // An iteration mark joins the kanji before it rather than vanishing.
      {u"駄々っ子", u"ダダッコ", u"ダダッコ", u"駄々(だだ)っ子(こ)"},
      {u"ヶ月", u"カゲツ", u"カゲツ", u"ヶ月(げつ)"},
      {u"人々", u"ヒトビト", u"ヒトビト", u"人々(ひとびと)"},
      {u"遙", u"", u"", u"遙()"},
      // Readings too short for the kana around the kanji leave empty pieces.
      {u"お母さん", u"", u"", u"お母()さん"},
      {u"お母さん", u"オカ", u"オ", u"お母()さん"},
  };
  for (const auto& c : cases) {
    Division division = Make(c.surface, c.reading, c.pronunciation);
    EXPECT_EQ(LineForm(division), c.line) << "surface index " << (&c - cases.data());
    std::u16string joined;
    for (const auto& element : division) joined += element.Surface;
    EXPECT_EQ(joined, c.surface) << "surface index " << (&c - cases.data());
  }
}

// A surrogate pair is one character: a kanji when it encodes one, and never
// split between elements.
TEST(DivisionTest, SurrogatePairsStayWholeCharacters) {
  struct PairCase {
    std::u16string surface, reading;
    std::vector<std::u16string> elements;
    std::u16string line;
  };
  const std::vector<PairCase> cases = {
      // 𠮟 U+20B9F takes its share of the reading like any kanji
      {u"\U00020B9Fり付け", u"シカリツケ", {u"\U00020B9F", u"り", u"付", u"け"}, u"\U00020B9F(しか)り付(つ)け"},
      // a pair of neither script where the split meets it
      {u"お\U0001F600り字す", u"オエリジス", {u"お", u"\U0001F600", u"り", u"字", u"す"}, u"お\U0001F600り字(え)す"},
      {u"か\U0001F600", u"カ", {u"か", u"\U0001F600"}, u"か\U0001F600"},
      // an unknown run of the default category: each kanji run gets its own
      // empty reading, whatever stands beside it keeps its place
      {u"\U00020B9F\r", u"", {u"\U00020B9F", u"\r"}, u"\U00020B9F()\r"},
      {u"\r\U00020B9F\r\U00029E3D", u"", {u"\r", u"\U00020B9F", u"\r", u"\U00029E3D"},
       u"\r\U00020B9F()\r\U00029E3D()"},
      {u"\U00020B9F\U0001F600", u"", {u"\U00020B9F", u"\U0001F600"}, u"\U00020B9F()\U0001F600"},
      {u"\U0002000B\U0002000B", u"", {u"\U0002000B\U0002000B"}, u"\U0002000B\U0002000B()"},
      // a known word, and runs without a supplementary kanji, stay whole
      {u"\U00020BB7野家", u"ヨシノヤ", {u"\U00020BB7野家"}, u"\U00020BB7野家(よしのや)"},
      {u"遙々", u"", {u"遙々"}, u"遙々()"},
      {u"\u9FA6\r", u"", {u"\u9FA6\r"}, u"\u9FA6\r()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.surface));
    Division division = Make(c.surface, c.reading, c.reading);
    std::vector<std::u16string> surfaces;
    for (const auto& element : division) surfaces.push_back(element.Surface);
    EXPECT_EQ(surfaces, c.elements);
    EXPECT_EQ(LineForm(division), c.line);
  }
}

// A variation selector stays in the element of the character before it,
// whatever the kind of split, and takes no share of the reading: the reading
// lands after the selector, and the split is that of the surface without it.
TEST(DivisionTest, VariationSelectorsStayWithTheCharacterBeforeThem) {
  struct SelectorCase {
    const char* what;
    std::u16string surface, reading, pronunciation;
    std::vector<std::u16string> elements;
    std::u16string line;
  };
  const std::vector<SelectorCase> cases = {
      {"one kanji element", u"葛\U000E0100飾", u"カツシカ", u"カツシカ", {u"葛\U000E0100飾"}, u"葛\U000E0100飾(かつしか)"},
      {"after a kanji and an anchor of the middle", u"取\uFE00り\U000E0100出す", u"トリダス", u"トリダス",
       {u"取\uFE00", u"り\U000E0100", u"出", u"す"}, u"取\uFE00(と)り\U000E0100出(だ)す"},
      {"after a leading kana", u"お\uFE00母さん", u"オカアサン", u"オカーサン", {u"お\uFE00", u"母", u"さ", u"ん"},
       u"お\uFE00母(かあ)さん"},
      {"after trailing kana", u"書き換え\U000E0100る\uFE00", u"カキカエル", u"カキカエル",
       {u"書", u"き", u"換", u"え\U000E0100", u"る\uFE00"}, u"書(か)き換(か)え\U000E0100る\uFE00"},
      {"after a small tsu", u"待っ\uFE00", u"マッ", u"マッ", {u"待", u"っ\uFE00"}, u"待(ま)っ\uFE00"},
      {"after kana of a kana word", u"あ\uFE00りがと\U000E0100う", u"アリガトウ", u"アリガトー",
       {u"あ\uFE00", u"り", u"が", u"と\U000E0100", u"う"}, u"あ\uFE00りがと\U000E0100う"},
      {"after a supplementary kanji the dictionary lacks", u"\U00020B9F\U000E0100\r\U00029E3D\uFE00", u"", u"",
       {u"\U00020B9F\U000E0100", u"\r", u"\U00029E3D\uFE00"}, u"\U00020B9F\U000E0100()\r\U00029E3D\uFE00()"},
      {"after a character of neither script", u"\u263A\uFE0F", u"", u"", {u"\u263A\uFE0F"}, u"\u263A\uFE0F"},
      {"with no character before it", u"\uFE00\U000E0100", u"", u"", {u"\uFE00\U000E0100"}, u"\uFE00\U000E0100"},
      {"with no character before it, then leading kana", u"\U000E0100お母さん", u"オカアサン", u"オカーサン",
       {u"\U000E0100", u"お", u"母", u"さ", u"ん"}, u"\U000E0100お母(かあ)さん"},
      {"with no character before it, then a kana word", u"\U000E0100ありがとう", u"アリガトウ", u"アリガトー",
       {u"\U000E0100", u"あ", u"り", u"が", u"と", u"う"}, u"\U000E0100ありがとう"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Division division = Make(c.surface, c.reading, c.pronunciation);
    std::vector<std::u16string> surfaces;
    for (const auto& element : division) surfaces.push_back(element.Surface);
    EXPECT_EQ(surfaces, c.elements);
    EXPECT_EQ(LineForm(division), c.line);
  }

  // The readings and pronunciations are those of the surface without selectors.
  Division thanks = Make(u"あ\uFE00りがと\U000E0100う", u"アリガトウ", u"アリガトー");
  EXPECT_EQ(thanks.HiraReading(), u"ありがとう");
  ASSERT_EQ(thanks.size(), 5u);
  EXPECT_EQ(thanks[4].HiraganaPronunciation(), u"ー");
  Division loneThanks = Make(u"\U000E0100ありがとう", u"アリガトウ", u"アリガトー");
  ASSERT_EQ(loneThanks.size(), 6u);
  EXPECT_EQ(loneThanks[5].HiraganaPronunciation(), u"ー");
  Division mother = Make(u"お\uFE00母さん", u"オカアサン", u"オカーサン");
  ASSERT_EQ(mother.size(), 4u);
  EXPECT_EQ(mother[0].KatakanaPronunciation(), u"オ");
  EXPECT_EQ(mother[1].HiraganaPronunciation(), u"かー");
  EXPECT_TRUE(Make(u"待っ\U000E0100", u"マッ", u"マッ").EndsInSmallTsu);
  EXPECT_TRUE(Make(u"ヨッ\uFE00", u"ヨッ", u"ヨッ").EndsInSmallTsu);
  EXPECT_FALSE(Make(u"\uFE00", u"", u"").EndsInSmallTsu);
}

TEST(DivisionTest, TracesTheSplitOfTorida) {
  Division division = Make(u"取り出す", u"トリダス", u"トリダス");
  ASSERT_EQ(division.size(), 4u);
  const std::vector<std::pair<std::u16string, TextType>> expected = {
      {u"取", TextType::PureKanji}, {u"り", TextType::PureKana}, {u"出", TextType::PureKanji}, {u"す", TextType::PureKana}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(division[i].Surface, expected[i].first);
    EXPECT_EQ(division[i].Kind, expected[i].second);
  }
  EXPECT_EQ(division.HiraReading(), u"とりだす");
  EXPECT_EQ(division[2].RomajiReading(), u"da");
}

TEST(DivisionTest, PronunciationsFollowTheirSources) {
  Division mother = Make(u"お母さん", u"オカアサン", u"オカーサン");
  EXPECT_EQ(mother[1].HiraganaReading(), u"かあ");
  EXPECT_EQ(mother[1].HiraganaPronunciation(), u"かー");

  // Leading kana take theirs from the pronunciation; trailing kana their own form.
  Division month = Make(u"ヶ月", u"カゲツ", u"カゲツ");
  EXPECT_EQ(month[0].KatakanaReading(), u"ヶ");
  EXPECT_EQ(month[0].HiraganaReading(), u"ゖ");
  EXPECT_EQ(month[0].KatakanaPronunciation(), u"カ");
  EXPECT_EQ(month[1].HiraganaReading(), u"げつ");

  Division go = Make(u"行こう", u"イコウ", u"イコー");
  ASSERT_EQ(go.size(), 3u);
  EXPECT_EQ(go[1].KatakanaPronunciation(), u"コ");
  EXPECT_EQ(go[2].KatakanaPronunciation(), u"ウ");

  // A pronunciation shorter than the reading stops at its own end.
  Division shortPronunciation = Make(u"書き換える", u"カキカエル", u"カキカエ");
  EXPECT_EQ(shortPronunciation[0].HiraganaPronunciation(), u"か");
  EXPECT_EQ(shortPronunciation[2].HiraganaReading(), u"か");
  EXPECT_EQ(shortPronunciation[2].HiraganaPronunciation(), u"");
}

TEST(DivisionTest, PureKanaTakesAlignedPronunciationsOnly) {
  Division thanks = Make(u"ありがとう", u"アリガトウ", u"アリガトー");
  ASSERT_EQ(thanks.size(), 5u);
  EXPECT_EQ(thanks[4].HiraganaReading(), u"う");
  EXPECT_EQ(thanks[4].HiraganaPronunciation(), u"ー");

  Division particle = Make(u"は", u"ハ", u"ワ");
  ASSERT_EQ(particle.size(), 1u);
  EXPECT_EQ(particle[0].HiraganaReading(), u"は");
  EXPECT_EQ(particle[0].HiraganaPronunciation(), u"わ");
  EXPECT_EQ(particle[0].RomajiReading(), u"ha");

  Division misaligned = Make(u"ありがとう", u"アリガトウ", u"アリガト");
  for (const auto& element : misaligned) EXPECT_EQ(element.KatakanaPronunciation(), element.KatakanaReading());
}

TEST(DivisionTest, OthersStandForThemselves) {
  Division comma = Make(u"、", u"、", u"、");
  ASSERT_EQ(comma.size(), 1u);
  const JapaneseElement& mark = comma[0];
  for (const std::u16string& form : {mark.Surface, mark.HiraganaReading(), mark.KatakanaReading(),
                                     mark.RomajiReading(), mark.HiraganaPronunciation(), mark.RomajiPronunciation()}) {
    EXPECT_EQ(form, u"、");
  }
  Division latin = Make(u"abc", u"", u"");
  EXPECT_EQ(latin[0].HiraganaReading(), u"abc");
  EXPECT_EQ(latin[0].KatakanaReading(), u"abc");
  EXPECT_EQ(latin[0].RomajiReading(), u"abc");
  EXPECT_EQ(latin[0].Kind, TextType::Others);
}

TEST(DivisionTest, EmptyKanjiReadingStaysEmptyInEveryScript) {
  Division unknown = Make(u"遙", u"", u"");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].HiraganaReading(), u"");
  EXPECT_EQ(unknown[0].KatakanaReading(), u"");
  EXPECT_EQ(unknown[0].RomajiReading(), u"");
}

TEST(DivisionTest, SmallTsuOnlyCountsAtTheEnd) {
  EXPECT_TRUE(Make(u"待っ", u"マッ", u"マッ").EndsInSmallTsu);
  EXPECT_TRUE(Make(u"ヨッ", u"ヨッ", u"ヨッ").EndsInSmallTsu);
  EXPECT_FALSE(Make(u"待つ", u"マツ", u"マツ").EndsInSmallTsu);
  EXPECT_FALSE(Make(u"取っ組", u"トック", u"トック").EndsInSmallTsu);
}

TEST(DivisionTest, HiraReadingFollowsTheList) {
  Division division = Make(u"待っ", u"マッ", u"マッ");
  EXPECT_EQ(division.HiraReading(), u"まっ");
  division.pop_back();
  EXPECT_EQ(division.HiraReading(), u"ま");
  EXPECT_TRUE(division.EndsInSmallTsu);
}

TEST(DivisionTest, RefusesAnEmptySurfaceAndAnUnknownKind) {
  EXPECT_THROW(Division(u"", u"", u"", TextType::PureKanji, RomajiSystem::Hepburn), std::logic_error);
  try {
    Division(u"漢", u"カン", u"カン", static_cast<TextType>(7), RomajiSystem::Hepburn);
    FAIL() << "an unknown kind made a division";
  } catch (const std::out_of_range& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("type"), std::string::npos) << message;
    EXPECT_NE(message.find('7'), std::string::npos) << message;
  }
}

TEST(DivisionTest, ReadsPartOfSpeechFromTheNode) {
  MeCabIpaDicNode node(u"東京", "名詞,固有名詞,地域,一般,*,*,東京,トウキョウ,トーキョー");
  Division division(node, TextType::PureKanji, RomajiSystem::Nippon);
  EXPECT_EQ(division.PartOfSpeech(), u"名詞");
  EXPECT_EQ(division.PartOfSpeechDetail1(), u"固有名詞");
  EXPECT_EQ(division.PartOfSpeechDetail2(), u"地域");
  EXPECT_EQ(division.PartOfSpeechDetail3(), u"一般");
  ASSERT_EQ(division.size(), 1u);
  EXPECT_EQ(division[0].HiraganaPronunciation(), u"とーきょー");
  EXPECT_EQ(division[0].RomajiReading(), u"toukyou");
}

// Made from a surface and feature bytes, as the converter makes it, a division
// takes fields 7 and 8 by the node's rule: quoted fields, more fields than a
// dictionary entry has, and fields that the feature lacks.
TEST(DivisionTest, ReadsReadingAndPronunciationFromFeatureBytes) {
  struct FeatureCase {
    const char* feature;
    std::u16string line;
    std::u16string pronunciation;  // of the first kanji element
  };
  const std::vector<FeatureCase> cases = {
      {"名詞,固有名詞,地域,一般,*,*,東京,トウキョウ,トーキョー", u"東京(とうきょう)", u"とーきょー"},
      {"\"名,詞\",一般,*,*,*,*,東京,\"トウ\"\"キョウ\",トーキョー", u"東京(とう\"きょう)", u"とーきょー"},
      {"名詞,一般,*,*,*,*,東京,トウキョウ,トーキョー,x,x,x,x,x", u"東京(とうきょう)", u"とーきょー"},
      {"名詞,一般,*,*,*,*,東京,トウキョウ", u"東京(とうきょう)", u""},
      {"名詞,一般,*,*,*,*,*", u"東京()", u""},
      {nullptr, u"東京()", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature ? c.feature : "(no feature)");
    const Division division(u"東京", c.feature, TextType::PureKanji, RomajiSystem::Hepburn);
    EXPECT_EQ(LineForm(division), c.line);
    ASSERT_FALSE(division.empty());
    EXPECT_EQ(division[0].HiraganaPronunciation(), c.pronunciation);
  }
  const Division split(u"取り出す", "動詞,自立,*,*,五段・サ行,基本形,取り出す,トリダス,トリダス", TextType::KanjiKanaMixed,
                       RomajiSystem::Hepburn);
  EXPECT_EQ(LineForm(split), u"取(と)り出(だ)す");
  EXPECT_EQ(split.PartOfSpeech(), u"動詞");
}

// The okurigana writer writes, without making them, the elements that a
// division holds, as the okurigana layout writes a division's elements: the
// split's every shape, in both kana scripts and with any delimiters.
TEST(DivisionTest, OkuriganaWriterWritesTheDivisionsElements) {
  struct WriterCase {
    std::u16string surface;
    std::string reading, pronunciation;  // fields 7 and 8 of the feature, "-" for a feature without them
  };
  const std::vector<WriterCase> cases = {
      {u"東京", "トウキョウ", "トーキョー"},
      {u"取り出す", "トリダス", "トリダス"},
      {u"お母さん", "オカアサン", "オカーサン"},
      {u"霞ヶ関", "カスミガセキ", "カスミガセキ"},
      {u"仰ケ返り", "ムケガエリ", "ムケガエリ"},
      {u"当たり前", "アタリマエ", "アタリマエ"},
      {u"引き出物", "ヒキデモノ", "ヒキデモノ"},
      {u"追ひ廻す", "オイマワス", "オイマワス"},
      {u"駄々っ子", "ダダッコ", "ダダッコ"},  // an iteration mark joins the kanji before it
      {u"人々", "ヒトビト", "ヒトビト"},
      {u"ありがとう", "アリガトウ", "アリガトー"},
      {u"、", "、", "、"},
      {u"abc", "-", "-"},
      {u"遙", "-", "-"},
      {u"\U00020B9Fられ", "-", "-"},         // a supplementary kanji the dictionary lacks
      {u"\U00020B9F\U0001F600", "-", "-"},
      {u"葛\U000E0100飾る", "カツシカル", "カツシカル"},  // a selector stays with its character
      {u"\uFE00お母\uFE01さん", "オカアサン", "オカアサン"},
      {u"お母さん", "オカ", "オ"},           // readings too short for the kana
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reading);
    const std::string feature = "名詞,一般,*,*,*,*,*" + (c.reading == "-" ? "" : "," + c.reading + "," + c.pronunciation);
    const TextType type = Utilities::GetTextType(c.surface);
    for (To to : {To::Hiragana, To::Katakana}) {
      for (auto [open, close] : {std::pair<std::u16string, std::u16string>{u"(", u")"}, {u"", u""}, {u"[[", u"]]"}}) {
        const Division division(c.surface, feature.c_str(), type, RomajiSystem::Hepburn);
        std::u16string expected = u"«";
        for (const auto& element : division) {
          expected += element.Surface;
          if (element.Kind != TextType::PureKanji) continue;
          expected += open + (to == To::Hiragana ? element.HiraganaReading() : element.KatakanaReading()) + close;
        }
        std::u16string written = u"«";
        Division::AppendOkurigana(written, c.surface, feature.c_str(), type, RomajiSystem::Hepburn, to, open, close);
        EXPECT_EQ(written, expected) << "script " << static_cast<int>(to);
      }
    }
  }
}

// The writer fails where making the elements fails.
TEST(DivisionTest, OkuriganaWriterFailsAsTheDivisionDoes) {
  const char* feature = "名詞,一般,*,*,*,*,東京,トウキョウ,トウキョウ";
  std::u16string out;
  const auto write = [&](std::u16string_view surface, TextType type, RomajiSystem system, To to = To::Hiragana) {
    Division::AppendOkurigana(out, surface, feature, type, system, to, u"(", u")");
  };
  EXPECT_THROW(write(u"", TextType::PureKanji, RomajiSystem::Hepburn), std::logic_error);
  EXPECT_THROW(write(u"東京", static_cast<TextType>(7), RomajiSystem::Hepburn), std::out_of_range);
  EXPECT_THROW(Division(u"東京", feature, TextType::PureKanji, static_cast<RomajiSystem>(5)), std::out_of_range);
  EXPECT_THROW(write(u"東京", TextType::PureKanji, static_cast<RomajiSystem>(5)), std::out_of_range);
  // Kana are written as they stand, yet fail with such a system as their elements would.
  EXPECT_THROW(Division(u"かな", feature, TextType::PureKana, static_cast<RomajiSystem>(5)), std::out_of_range);
  EXPECT_THROW(write(u"かな", TextType::PureKana, static_cast<RomajiSystem>(5)), std::out_of_range);
  // Neither has romaji to make for a mark that stands for itself.
  EXPECT_NO_THROW(Division(u"、", feature, TextType::Others, static_cast<RomajiSystem>(5)));
  EXPECT_NO_THROW(write(u"、", TextType::Others, static_cast<RomajiSystem>(5)));
  EXPECT_THROW(write(u"東京", TextType::PureKanji, RomajiSystem::Hepburn, To::Romaji), std::invalid_argument);
}

// The part of speech is read from the node's feature when asked for, by the
// node's own rule, also once the node itself is gone.
TEST(DivisionTest, PartOfSpeechReadsAsTheNodeReadsIt) {
  struct PartOfSpeechCase {
    const char* feature;
    std::vector<std::u16string> fields;
  };
  const std::vector<PartOfSpeechCase> cases = {
      {"名詞,一般,*,*,*,*,*", {u"名詞", u"一般", u"*", u"*"}},
      {"\"名,詞\",一般,\"\"\"\",*,*,*,x,エックス,エックス", {u"名,詞", u"一般", u"\"\"", u"*"}},
      {"名詞,一般", {u"名詞", u"一般", u"", u""}},
      {"", {u"", u"", u"", u""}},
      {nullptr, {u"", u"", u"", u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature ? c.feature : "(no feature)");
    std::optional<Division> division;
    {
      MeCabIpaDicNode node(u"東京", c.feature);
      division.emplace(node, TextType::PureKanji, RomajiSystem::Hepburn);
    }
    EXPECT_EQ(division->PartOfSpeech(), c.fields[0]);
    EXPECT_EQ(division->PartOfSpeechDetail1(), c.fields[1]);
    EXPECT_EQ(division->PartOfSpeechDetail2(), c.fields[2]);
    EXPECT_EQ(division->PartOfSpeechDetail3(), c.fields[3]);
  }
  EXPECT_EQ(Make(u"東京", u"トウキョウ", u"トウキョウ").PartOfSpeech(), u"");
}

// The divisions of a line share one arena; their elements stay intact
// however many blocks it takes, and a copy keeps its own on the heap.
TEST(DivisionTest, DivisionsInAnArenaKeepTheirElements) {
  constexpr int kDivisions = 3000;  // some megabyte of elements
  Arena arena;
  std::vector<Division> divisions;
  for (int i = 0; i < kDivisions; ++i) {
    MeCabIpaDicNode node(i % 2 ? u"ありがとう" : u"取り出す", i % 2 ? "感動詞,*,*,*,*,*,ありがとう,アリガトウ,アリガトー"
                                                             : "動詞,自立,*,*,五段・サ行,基本形,取り出す,トリダス,トリダス");
    divisions.emplace_back(node, Utilities::GetTextType(node.Surface()), RomajiSystem::Hepburn, &arena);
  }
  for (int i = 0; i < kDivisions; ++i) {
    SCOPED_TRACE(i);
    std::u16string surfaces;
    for (const auto& element : divisions[i]) surfaces += element.Surface;
    EXPECT_EQ(surfaces, i % 2 ? u"ありがとう" : u"取り出す");
    EXPECT_EQ(divisions[i].HiraReading(), i % 2 ? u"ありがとう" : u"とりだす");
  }
  const Division copy = divisions.back();
  EXPECT_TRUE(copy.get_allocator() == ArenaAllocator<JapaneseElement>());
  EXPECT_FALSE(divisions.back().get_allocator() == ArenaAllocator<JapaneseElement>());
}

}  // namespace
}  // namespace furigana
