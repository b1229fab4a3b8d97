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
      u"\xD800", u"a\xDC00" u"b", u"\xDBFF\xDBFF"};
  for (const auto& text : texts) EXPECT_EQ(ToUtf16(ToUtf8(text)), text);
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

}  // namespace
}  // namespace furigana
