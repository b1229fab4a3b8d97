#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/unicode_text.h"

namespace furigana {
namespace {

TEST(UnicodeTextTest, RoundTripsEveryKindOfCodeUnit) {
  const std::vector<std::u16string> texts = {
      u"", u"abc", u"é", u"遙か彼方", u"𠮷野家", u"\u0000x", u"\uFFFF", u"\u0800",
      // Lone surrogates survive in the generalised three-byte form.
      u"\xD800", u"a\xDC00" u"b", u"\xDBFF\xDBFF",
      // ASCII is read eight bytes at a time: other characters inside and right after a block of it.
      u"abcdefgh遙ijklmnop", u"abcdefg遙hijklmnopq𠮷", u"abcdefghijklmnop",
      // Texts of up to 256 bytes are decoded on the stack, longer ones in the string itself.
      std::u16string(256, u'a'), std::u16string(257, u'a'), std::u16string(85, u'遙') + u"a",
      std::u16string(86, u'遙'), std::u16string(1000, u'遙') + u"\xD800"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(ToUtf16(ToUtf8(text)), text);
    std::u16string appended = u"<";
    AppendUtf8AsUtf16(ToUtf8(text), appended);
    EXPECT_EQ(appended, u"<" + text);
  }
  char16_t units[8];
  EXPECT_EQ(std::u16string(units, DecodeUtf8Into("\xE9\x81\x99" "a\xFF", units)), u"遙a\uFFFD");
  EXPECT_EQ(ToUtf8(u"遙"), "\xE9\x81\x99");
  EXPECT_EQ(ToUtf8(u"𠮷"), "\xF0\xA0\xAE\xB7");
}

TEST(UnicodeTextTest, DecodesBytesThatAreNotUtf8AsReplacements) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {"\x80", u"\uFFFD"},
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong slash
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
      {"\xE9\x81", u"\uFFFD\uFFFD"},          // cut short
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE9\x81\x99\xE3", u"遙\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf16(c.bytes), c.text);
}

// Both blocks of selectors to their last unit, and the units just outside them.
TEST(UnicodeTextTest, FindsVariationSelectorsOfBothBlocksAndTheirRuns) {
  struct Case {
    const char* what;
    std::u16string text;
    std::size_t at;
    std::size_t length;  // of the selector at `at`
    std::size_t before;  // units of the selectors that end the text
  };
  const std::vector<Case> cases = {
      {"first of the first block", u"a\uFE00", 1, 1, 1},
      {"last of the first block", u"a\uFE0F", 1, 1, 1},
      {"before the first block", u"a\uFDFF", 1, 0, 0},
      {"after the first block", u"a\uFE10", 1, 0, 0},
      {"first of the supplementary block", u"a\U000E0100", 1, 2, 2},
      {"last of the supplementary block", u"a\U000E01EF", 1, 2, 2},
      {"before the supplementary block", u"a\U000E00FF", 1, 0, 0},
      {"after the supplementary block", u"a\U000E01F0", 1, 0, 0},
      {"the high half alone at the end", u"a\xDB40", 1, 0, 0},
      {"the low half of a supplementary selector", u"a\U000E0100", 2, 0, 2},
      {"past the end", u"a", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VariationSelectorLengthAt(c.text, c.at), c.length);
    EXPECT_EQ(VariationSelectorsAt(c.text, c.at), c.length);
    EXPECT_EQ(VariationSelectorsBefore(c.text, c.text.size()), c.before);
    // The quick test lets through every unit that starts one.
    if (c.length > 0) {
      EXPECT_TRUE(MayStartVariationSelector(c.text[c.at]));
    }
  }

  const std::u16string run = u"葛\uFE00\U000E0100\uFE0F\U000E01EF飾";
  EXPECT_EQ(VariationSelectorsAt(run, 1), 6u);
  EXPECT_EQ(VariationSelectorsAt(run, 0), 0u);
  EXPECT_EQ(VariationSelectorsBefore(run, 7), 6u);
  EXPECT_EQ(VariationSelectorsBefore(run, 3), 0u) << "a high half ends no selector";
  EXPECT_EQ(VariationSelectorsBefore(run, 4), 3u);
  EXPECT_EQ(VariationSelectorsBefore(run, 0), 0u);
  EXPECT_EQ(VariationSelectorsBefore(u"\uFE00\uFE01", 2), 2u) << "a run at the very start";
}

}  // namespace
}  // namespace furigana
