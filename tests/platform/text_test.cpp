#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace furigana {
namespace {

TEST(TextTest, EncodesCodePointsAtEveryLengthBoundary) {
  struct Case {
    char32_t codePoint;
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {0x00, std::string(1, '\0'), std::u16string(1, u'\0')},
      {0x7F, "\x7F", u"\x7F"},
      {0x80, "\xC2\x80", u"\x80"},
      {0x7FF, "\xDF\xBF", u"\x7FF"},
      {0x800, "\xE0\xA0\x80", u"\x800"},
      {0x9059, "\xE9\x81\x99", u"遙"},
      {0xD800, "\xED\xA0\x80", u"\xD800"},  // a lone surrogate in the generalised three-byte form
      {0xFFFF, "\xEF\xBF\xBF", u"\xFFFF"},
      {0x10000, "\xF0\x90\x80\x80", u"\xD800\xDC00"},
      {0x20BB7, "\xF0\xA0\xAE\xB7", u"𠮷"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.codePoint));
    std::string utf8 = "<";
    AppendUtf8(c.codePoint, utf8);
    EXPECT_EQ(utf8, "<" + c.utf8);

    char16_t units[2];
    EXPECT_EQ(std::u16string(units, EncodeUtf16(c.codePoint, units)), c.utf16);
    if (c.utf16.size() == 2) {
      EXPECT_TRUE(IsSurrogatePairAt(c.utf16, 0));
      EXPECT_EQ(CombineSurrogates(c.utf16[0], c.utf16[1]), c.codePoint);
    }
  }
}

TEST(TextTest, FindsSurrogatePairsOnlyInTheirOrder) {
  struct Case {
    std::u16string text;
    std::size_t at;
    bool pair;
  };
  const std::vector<Case> cases = {
      {u"𠮷", 0, true},
      {u"𠮷", 1, false},               // the low half starts no pair
      {u"\xDC00\xD800", 0, false},     // the halves the wrong way round
      {u"a\xD800", 1, false},          // a high half at the end
      {u"\xD800" u"a\xDC00", 0, false},  // a letter between the halves
      {u"\xD800\xD800\xDC00", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(IsSurrogatePairAt(c.text, c.at), c.pair);
  }
  EXPECT_TRUE(IsSurrogate(0xD800) && IsSurrogate(0xDFFF));
  EXPECT_FALSE(IsSurrogate(0xD7FF) || IsSurrogate(0xE000));
}

TEST(TextTest, LowersAsciiLettersOnly) {
  EXPECT_EQ(ToLowerAscii("Content-TYPE: @[Z]`{"), "content-type: @[z]`{");
  // Bytes of UTF-8 pass as they are, even where a lowered byte would make another letter.
  EXPECT_EQ(ToLowerAscii("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(ToLowerAscii(""), "");
}

}  // namespace
}  // namespace furigana
