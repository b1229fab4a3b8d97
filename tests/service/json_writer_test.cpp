#include "service/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace furigana {
namespace {

// Starts from an empty buffer, so the result is exactly the quoted string with nothing before it.
std::string JsonString(std::u16string_view text) {
  std::string out;
  WriteJsonString(text, out);
  return out;
}

std::string OutputJson(std::int32_t code, std::optional<std::u16string> text) {
  std::string out;
  WriteOutputJson(Output{.Code = code, .Text = std::move(text)}, out);
  return out;
}

// UTF-8 of one code point, the way the writer should emit a raw character.
std::string Utf8(char32_t c) {
  // Picks one to four bytes by range. For example, U+3042 is below 0x10000, so it gives 0xE3, then
  // 0x80|(0xC1&0x3F)=0x81, then 0x80|0x02=0x82.
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct EscapeCase {
  const char* what;
  std::u16string text;
  std::string json;  // between the quotes
};

TEST(JsonWriterTest, EscapesExactlyTheCharactersOfTheRelaxedRule) {
  const std::vector<EscapeCase> cases = {
      {"quote and backslash", u"\"\\", R"(\"\\)"},
      {"short escapes", u"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"other C0 controls", std::u16string(u"\0\x01\x0B\x1B\x1F", 5), R"(\u0000\u0001\u000B\u001B\u001F)"},
      {"DEL and C1 controls", u"\x7F\x80\x85\x9F", R"(\u007F\u0080\u0085\u009F)"},
      {"spaces other than U+0020", u"\u00A0\u1680\u2000\u200A\u202F\u205F\u3000",
       R"(\u00A0\u1680\u2000\u200A\u202F\u205F\u3000)"},
      {"line and paragraph separators, byte order mark", u"\u2028\u2029\uFEFF", R"(\u2028\u2029\uFEFF)"},
      {"private use", u"\uE000\uF8FF", R"(\uE000\uF8FF)"},
      {"unassigned in Unicode 15.0", u"\u0378\u2FFC\uFDD0\uFFFE\uFFFF", R"(\u0378\u2FFC\uFDD0\uFFFE\uFFFF)"},
      {"above U+FFFF as surrogate pair", u"\U0001F3B5", R"(\uD83C\uDFB5)"},
      {"unpaired high surrogate", u"a\xD83C" u"b", R"(a\uFFFDb)"},
      {"unpaired low surrogate", u"\xDFB5", R"(\uFFFD)"},
      {"high surrogate at the end", u"\xD83C", R"(\uFFFD)"},
      {"swapped surrogates", u"\xDFB5\xD83C", R"(\uFFFD\uFFFD)"},
      {"space and printable ASCII stay raw", u" az<>&'+`/", " az<>&'+`/"},
      {"kana, kanji and Japanese punctuation stay raw", u"遙()か、ひらがなカタカナ。「〜」",
       "遙()か、ひらがなカタカナ。「〜」"},
      {"ideographic space between kana", u"あ\u3000い", "あ\\u3000い"},
      {"format characters other than U+FEFF stay raw", u"\u200B\u200D\u00AD", "\u200B\u200D\u00AD"},
      {"Latin-1 letters and the last assigned BMP code points stay raw", u"é\u00FF\uFFFD\u9FFF",
       "é\u00FF\uFFFD\u9FFF"},
  };
  // Each expectation is the case's text between added quotes, so any stray character outside the
  // quotes also fails.
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(JsonString(c.text), "\"" + c.json + "\"") << c.what;
  }
}

// Every BMP code point comes out as valid JSON that decodes to itself, and a
// code point is either raw UTF-8 or one escape; an independent parser decodes.
TEST(JsonWriterTest, EveryBmpCodePointRoundTrips) {
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::u16string text(1, static_cast<char16_t>(c));
    const std::string json = JsonString(text);
    const std::string inner = json.substr(1, json.size() - 2);
    ASSERT_TRUE(inner == Utf8(c) || (inner.size() == 2 && inner[0] == '\\') || (inner.size() == 6 && inner[1] == 'u'))
        << std::hex << static_cast<std::uint32_t>(c);
    const boost::json::value parsed = boost::json::parse(json);
    ASSERT_EQ(std::string(parsed.as_string()), Utf8(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(JsonWriterTest, LongTextCrossesChunksIntact) {
  // Pairs, escapes and raw characters at the writer's chunk edges.
  std::u16string text;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    text += u"漢a\U0001F3B5\n\xD800";
    expected += "漢a\\uD83C\\uDFB5\\n\\uFFFD";
  }
  // Prefixing zero, one or two x characters moves every pair and escape to a different offset in
  // the input.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::u16string shifted = std::u16string(shift, u'x') + text;
    EXPECT_EQ(JsonString(shifted), "\"" + std::string(shift, 'x') + expected + "\"") << "shift " << shift;
  }
  // Nothing but six-byte escapes, with a pair across every edge: the most a
  // stretch of text can grow.
  std::u16string widest;
  std::string widest_expected;
  for (int i = 0; i < 4; ++i) {
    // Each \x01 grows from one unit to six bytes and the pair from two units to twelve, so each of
    // the four groups of 4097 units becomes 24582 bytes.
    widest += std::u16string(4095, u'\x01') + u"\U0001F3B5";
    for (int j = 0; j < 4095; ++j) widest_expected += "\\u0001";
    widest_expected += "\\uD83C\\uDFB5";
  }
  EXPECT_EQ(JsonString(widest), "\"" + widest_expected + "\"");
}

TEST(JsonWriterTest, WritesOutputCompactlyWithMembersInOrder) {
  // Output has no whitespace, Code comes before Text, both int32 extremes print in full, and a
  // missing Text is written as null.
  EXPECT_EQ(OutputJson(1, u"遙()か"), R"({"Code":1,"Text":"遙()か"})");
  EXPECT_EQ(OutputJson(0, u""), R"({"Code":0,"Text":""})");
  EXPECT_EQ(OutputJson(-1, u"a"), R"({"Code":-1,"Text":"a"})");
  EXPECT_EQ(OutputJson(std::numeric_limits<std::int32_t>::min(), u"a"), R"({"Code":-2147483648,"Text":"a"})");
  EXPECT_EQ(OutputJson(std::numeric_limits<std::int32_t>::max(), u"a"), R"({"Code":2147483647,"Text":"a"})");
  EXPECT_EQ(OutputJson(3, std::nullopt), R"({"Code":3,"Text":null})");
  EXPECT_EQ(OutputJson(0, u"a\r\n\U0001F3B5"), R"({"Code":0,"Text":"a\r\n\uD83C\uDFB5"})");
}

TEST(JsonWriterTest, AppendsToWhatTheBufferHolds) {
  // Text already in the buffer must survive, because the writer appends rather than clearing.
  std::string out = "HTTP body so far:";
  WriteOutputJson(Output{.Code = 2, .Text = u"x"}, out);
  EXPECT_EQ(out, R"(HTTP body so far:{"Code":2,"Text":"x"})");
}

TEST(JsonWriterTest, WritesAnInputByTheSameContract) {
  const Input input{.Prefix = false, .Postfix = true, .Lyric = false, .Text = u"黑"};
  std::string out;
  // The record is passed as metadata plus an untyped pointer, and its booleans print as true and
  // false in member order.
  WriteRecordJson(Metadata::kInput, &input, out);
  EXPECT_EQ(out, R"({"Prefix":false,"Postfix":true,"Lyric":false,"Text":"黑"})");
}

}  // namespace
}  // namespace furigana
