/*
 * Checks Utilities::ToRawRomaji for all three systems using rows of input and expected output.
 * ExpectRomaji runs each row through Nippon, Passport and Hepburn, so one row shows how the table
 * lookup and the later rewrites treat the same text. The rows cover apostrophes after syllabic n,
 * doubling after small tsu, consonant rewrites and the long vowel mark. Nippon turns that mark
 * into a circumflex on the vowel before it, Hepburn into a macron, and Passport drops it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "converter/utilities.h"

namespace furigana {
namespace {

struct RomajiCase {
  std::u16string text;
  std::u16string nippon;
  std::u16string passport;
  std::u16string hepburn;
};

void ExpectRomaji(const std::vector<RomajiCase>& cases) {
  for (const RomajiCase& c : cases) {
    // Labels each failure with the input text, since one row yields three comparisons.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Utilities::ToRawRomaji(c.text, RomajiSystem::Nippon), c.nippon);
    EXPECT_EQ(Utilities::ToRawRomaji(c.text, RomajiSystem::Passport), c.passport);
    EXPECT_EQ(Utilities::ToRawRomaji(c.text, RomajiSystem::Hepburn), c.hepburn);
  }
}

// In しんぶん, n before b becomes m in Passport and Hepburn, and まっちゃ gives tch there while Nippon
// doubles the t. Passport lacks ふぁ, so ふぁん falls back to ふ and ぁ separately and gives fuan.
TEST(ToRawRomajiTest, ReferenceTexts) {
  ExpectRomaji({
      {u"きんえん", u"kin'en", u"kinen", u"kin'en"},
      {u"かんや", u"kan'ya", u"kanya", u"kan'ya"},
      {u"んあ", u"n'a", u"na", u"n'a"},
      {u"ほんを", u"honwo", u"hono", u"hono"},
      {u"しんぶん", u"sinbun", u"shimbun", u"shimbun"},
      {u"まっちゃ", u"mattya", u"matcha", u"matcha"},
      {u"おっと", u"otto", u"otto", u"otto"},
      {u"あっ", u"atsu", u"atsu", u"atsu"},
      {u"っあ", u"tsua", u"tsua", u"tsua"},
      {u"っい", u"ii", u"ii", u"ii"},
      {u"コーヒー", u"k\u00F4h\u00EE", u"kohi", u"k\u014Dh\u012B"},
      {u"サッカー", u"sakk\u00E2", u"sakka", u"sakk\u0101"},
      {u"ンー", u"nー", u"n", u"nー"},
      {u"ーあ", u"ーa", u"a", u"ーa"},
      {u"とうきょう", u"toukyou", u"toukyou", u"toukyou"},
      {u"こんにちは", u"konnitiha", u"konnichiha", u"konnichiha"},
      {u"ふぁん", u"hwan", u"fuan", u"fan"},
      {u"くゎ", u"kwa", u"kuwa", u"kuwa"},
      {u"ヴァイオリン", u"ヴaiorin", u"baiorin", u"vaiorin"},
      {u"input", u"input", u"imput", u"imput"},
  });
}

// Text with no key is copied unchanged, including a surrogate pair and a half-width kana. ヴ,
// absent from the Nippon table, stays kana in Nippon.
TEST(ToRawRomajiTest, LookupPassesThroughWhatIsNoKey) {
  ExpectRomaji({
      {u"", u"", u"", u""},
      {u"は", u"ha", u"ha", u"ha"},
      {u"へ", u"he", u"he", u"he"},
      {u"「」", u"\"\"", u"\"\"", u"\"\""},
      {u"１２", u"12", u"12", u"12"},
      {u"・", u"\uFF65", u"\uFF65", u"\uFF65"},
      {u"ヴ", u"ヴ", u"b", u"vu"},
      {u"しゃしん", u"syasin", u"shashin", u"shashin"},
      {u"漢\U0002000Bｶ", u"漢\U0002000Bｶ", u"漢\U0002000Bｶ", u"漢\U0002000Bｶ"},
  });
}

// Only Nippon and Hepburn insert the apostrophe. ゐ, ゑ and を get none, whether spelt with w in
// Nippon or as a bare vowel elsewhere.
TEST(ToRawRomajiTest, SyllabicNTakesAnApostropheOnlyBeforeVowelsAndYKana) {
  ExpectRomaji({
      {u"ンア", u"n'a", u"na", u"n'a"},
      {u"んゃ", u"n'ya", u"nya", u"n'ya"},
      {u"んんあ", u"nn'a", u"nna", u"nn'a"},
      {u"んゐ", u"nwi", u"ni", u"ni"},
      {u"んゑ", u"nwe", u"ne", u"ne"},
      {u"ンヲ", u"nwo", u"no", u"no"},
      {u"んーあ", u"nーa", u"na", u"nーa"},  // the mark stands between them
  });
}

TEST(ToRawRomajiTest, SmallTsu) {
  ExpectRomaji({
      {u"カっぱ", u"kappa", u"kappa", u"kappa"},
      {u"っっか", u"tsukka", u"tsukka", u"tsukka"},
      {u"ッン", u"nn", u"nn", u"nn"},
      {u"っK", u"tsuK", u"tsuK", u"tsuK"},  // upper-case letters are not doubled
      {u"っx", u"tsux", u"tsux", u"tsux"},
      {u"あっー", u"ats\u00FB", u"atsu", u"ats\u016B"},  // the spelt-out u takes the mark
  });
}

// Rewrites scan left to right and resume after each match. So cccc becomes tc plus tc, and the
// second c of a rewritten pair never starts a new match. In nnb only the n directly before b
// becomes m.
TEST(ToRawRomajiTest, ConsonantRewritesAreSinglePassesWithoutOverlap) {
  ExpectRomaji({
      {u"ccc", u"ccc", u"tcc", u"tcc"},
      {u"cccc", u"cccc", u"tctc", u"tctc"},
      {u"nnb", u"nnb", u"nmb", u"nmb"},
      {u"nm np", u"nm np", u"mm mp", u"mm mp"},
  });
}

// Only the first mark after a lower-case vowel merges into it, and a second mark stays as it is.
// Passport drops every mark, even a lone one, which gives an empty result.
TEST(ToRawRomajiTest, LongVowelMarkJoinsOnlyALowerCaseVowelBeforeIt) {
  ExpectRomaji({
      {u"ー", u"ー", u"", u"ー"},
      {u"aーー", u"\u00E2ー", u"a", u"\u0101ー"},
      {u"Aーaー", u"Aー\u00E2", u"Aa", u"Aー\u0101"},
      {u"'ー", u"'ー", u"'", u"'ー"},
      {u"キーャ", u"k\u00EEya", u"kya", u"k\u012Bya"},  // Passport pairs across a removed mark
      {u"キャーー", u"ky\u00E2ー", u"kya", u"ky\u0101ー"},
  });
}

// The 200 copies exercise a long input. The chunk ends in あ and starts with ま, so the joins
// between copies should not change how any copy converts.
TEST(ToRawRomajiTest, ALongTextGivesItsRepeatedChunk) {
  const std::u16string chunk = u"まっちゃーんあ";
  std::u16string text;
  for (int i = 0; i < 200; ++i) text += chunk;
  for (const RomajiSystem system : {RomajiSystem::Nippon, RomajiSystem::Passport, RomajiSystem::Hepburn}) {
    std::u16string expected;
    const std::u16string chunkRomaji = Utilities::ToRawRomaji(chunk, system);
    for (int i = 0; i < 200; ++i) expected += chunkRomaji;
    EXPECT_EQ(Utilities::ToRawRomaji(text, system), expected) << static_cast<int>(system);
  }
}

// An empty text gives an empty result without error even for a system with no table. Any other
// text throws std::out_of_range whose message holds the value 3.
TEST(ToRawRomajiTest, ASystemWithoutATableFailsUnlessTheTextIsEmpty) {
  const auto system = static_cast<RomajiSystem>(3);
  EXPECT_EQ(Utilities::ToRawRomaji(u"", system), u"");
  try {
    Utilities::ToRawRomaji(u"abc", system);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& error) {
    EXPECT_NE(std::string(error.what()).find('3'), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace furigana
