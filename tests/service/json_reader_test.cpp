/*
 * Tests InputJsonReader, which parses a request body incrementally into an Input record. Write
 * takes chunks in order, and Finish returns the record or nullopt for a literal null; a refusal
 * throws JsonException with its byte offset. The rules table runs twice, once whole and once byte
 * by byte, so no outcome may depend on where chunks end. Further tests check offsets and messages,
 * refusals that repeat, trailing whitespace across chunks, resumption after cuts inside sequences
 * and escapes, and a body at the server's size limit.
 */
#include "service/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace furigana {
namespace {

// As a chunk size this hands the whole body to one Write, since substr clamps its count; i then
// becomes the maximum, which ends the loop without wrapping.
constexpr std::size_t kWholeBody = std::numeric_limits<std::size_t>::max();

struct Refused {
  std::size_t offset;
  std::string message;
};
struct NullBody {};
using Outcome = std::variant<Input, NullBody, Refused>;

// An empty body makes no Write at all, so Finish alone must refuse it.
Outcome Read(std::string_view body, std::size_t chunk_size) {
  InputJsonReader reader;
  try {
    for (std::size_t i = 0; i < body.size(); i += chunk_size) reader.Write(body.substr(i, chunk_size));
    std::optional<Input> input = reader.Finish();
    if (!input) return NullBody{};
    return *std::move(input);
  } catch (const JsonException& e) {
    return Refused{e.Offset(), e.what()};
  }
}

std::string Repeat(std::string_view chunk, std::size_t count) {
  std::string out;
  out.reserve(chunk.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(chunk);
  return out;
}

// An unknown member whose value opens `levels` arrays inside the body's object.
std::string NestedArrays(std::size_t levels) {
  return R"({"x":)" + Repeat("[", levels) + Repeat("]", levels) + "}";
}

enum class Expect { Record, Null, Refusal };

struct ReaderCase {
  const char* name;
  std::string body;
  Expect expect;
  // Compared only when expect is Record; a default Input is the expected result of bodies that
  // leave every member untouched.
  Input input = {};  // the record expected when expect is Record
};

// Lets googletest print a case by its name instead of dumping its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

ReaderCase Reads(const char* name, std::string body, Input input) { return {name, std::move(body), Expect::Record, std::move(input)}; }
ReaderCase GivesNull(const char* name, std::string body) { return {name, std::move(body), Expect::Null, Input{}}; }
ReaderCase Refuses(const char* name, std::string body) { return {name, std::move(body), Expect::Refusal, Input{}}; }

const std::string kBom = "\xEF\xBB\xBF";

// The table implies these rules: member names match in any case and the last occurrence wins, so a
// null Text leaves Text unset. Unknown members are skipped but still held to the grammar and to
// UTF-8 validity. A byte order mark is accepted only once, as the very first bytes, and nesting
// stops at 64 levels.
std::vector<ReaderCase> ReaderCases() {
  return {
      // Members, their case and their order.
      Reads("TextOnly", R"({"Text":"黑"})", {.Text = u"黑"}),
      Reads("LowerCaseNamesAndUnknownMember", R"({"prefix":false,"text":"黑","Code":1})",
            {.Prefix = false, .Text = u"黑"}),
      Reads("AnyCaseForEveryFlag", R"({"PREFIX":false,"pOsTfIx":false,"lyRIC":false,"TEXT":"a"})",
            {.Prefix = false, .Postfix = false, .Lyric = false, .Text = u"a"}),
      Reads("LastOccurrenceWinsWhateverItsCase", R"({"Text":"黑","text":null})", {}),
      Reads("LastFlagWins", R"({"Prefix":false,"prefix":true,"Lyric":true,"LYRIC":false})", {.Lyric = false, .Text = {}}),
      Reads("EmptyObject", "{}", {}),
      Reads("EscapedMemberName", R"({"\u0054ext":"a","\u0070REFIX":false})", {.Prefix = false, .Text = u"a"}),
      Reads("NamesThatOnlyStartOrEndLikeMembers", R"({"Tex":1,"Texts":2,"xText":3,"Prefix\u0000":4})", {}),
      Reads("LongUnknownName", "{\"" + Repeat("Text", 1000) + "\":[1]}", {}),
      Reads("MemberNamesInsideSkippedValuesAreNotMembers", R"({"x":{"Text":1,"Prefix":"no"},"y":[{"Lyric":[]}]})", {}),
      Reads("SkippedValuesOfEveryKind", R"({"a":[1,-2.5e3,"s",true,false,null,{"b":{}}],"c":1e99999})", {}),
      Reads("WhitespaceAroundTokens", " \t\r\n{ \"Text\" : \"a\" , \"Lyric\" :\nfalse }\r\n ", {.Lyric = false, .Text = u"a"}),
      Reads("EmptyText", R"({"Text":""})", {.Text = u""}),
      // Text decoding.
      Reads("EscapedLineFeed", R"({"Text":"a\nb"})", {.Text = u"a\nb"}),
      Reads("EveryShortEscape", R"({"Text":"\"\\\/\b\f\n\r\t"})", {.Text = u"\"\\/\b\f\n\r\t"}),
      Reads("UnicodeEscapes", R"({"Text":"\u9ED1\u3042\u0000"})", {.Text = std::u16string(u"黑あ\0", 3)}),
      Reads("EscapedSurrogatePair", R"({"Text":"\uD83C\uDFB5"})", {.Text = u"\U0001F3B5"}),
      Reads("RawFourByteCharacter", "{\"Text\":\"\xF0\x9F\x8E\xB5\"}", {.Text = u"\U0001F3B5"}),
      Reads("RawTwoAndThreeByteCharacters", "{\"Text\":\"\xC3\xA9\xE9\xBB\x91\"}", {.Text = u"é黑"}),
      Reads("MixedEscapesAndRawText", R"({"Text":"吾輩は\u732Bである。\r\n名前は\"まだ\"無い"})",
            {.Text = u"吾輩は猫である。\r\n名前は\"まだ\"無い"}),
      // Byte order mark.
      Reads("ByteOrderMarkBeforeObject", kBom + R"({"Text":"a"})", {.Text = u"a"}),
      GivesNull("ByteOrderMarkBeforeNull", kBom + "null"),
      Refuses("TwoByteOrderMarks", kBom + kBom + "{}"),
      Refuses("ByteOrderMarkAfterWhitespace", " " + kBom + "{}"),
      Refuses("HalfByteOrderMark", "\xEF\xBB{}"),
      Refuses("ByteOrderMarkAlone", kBom),
      // The body's value.
      GivesNull("NullBody", "null"),
      GivesNull("NullBodyInWhitespace", " \n null \r\n"),
      Refuses("EmptyBody", ""),
      Refuses("WhitespaceBody", " \r\n\t "),
      Refuses("TopLevelArray", R"([{"Text":"a"}])"),
      Refuses("TopLevelString", R"("Text")"),
      Refuses("TopLevelNumber", "12"),
      Refuses("TopLevelTrue", "true"),
      Refuses("TopLevelFalse", "false"),
      Refuses("TrailingGarbage", R"({"Text":"a"} x)"),
      Refuses("SecondObject", "{}{}"),
      Refuses("GarbageAfterNull", "null x"),
      Refuses("TruncatedObject", R"({"Text":"a")"),
      Refuses("TruncatedString", R"({"Text":"a)"),
      Refuses("TruncatedLiteral", "nul"),
      // Values that do not fit their member.
      Refuses("FlagAsString", R"({"Prefix":"true"})"),
      Refuses("FlagAsNumber", R"({"Postfix":1})"),
      Refuses("FlagAsNull", R"({"Lyric":null})"),
      Refuses("FlagAsObject", R"({"Lyric":{}})"),
      Refuses("FlagAsArray", R"({"prefix":[true]})"),
      Refuses("TextAsNumber", R"({"Text":1})"),
      Refuses("TextAsTrue", R"({"Text":true})"),
      Refuses("TextAsFalse", R"({"text":false})"),
      Refuses("TextAsObject", R"({"Text":{}})"),
      Refuses("TextAsArray", R"({"Text":["a"]})"),
      Refuses("WrongTypeAfterValidOccurrence", R"({"Text":"a","TEXT":2})"),
      // Grammar, also inside skipped values.
      Refuses("BlockComment", R"({/* c */"Text":"a"})"),
      Refuses("LineCommentAfterObject", "{\"Text\":\"a\"} // c\n"),
      Refuses("CommentInSkippedValue", R"({"x":[1 /* c */]})"),
      Refuses("TrailingCommaInObject", R"({"Text":"a",})"),
      Refuses("TrailingCommaInSkippedArray", R"({"x":[1,2,]})"),
      Refuses("RawLineFeedInText", "{\"Text\":\"a\nb\"}"),
      Refuses("RawTabInSkippedString", "{\"x\":\"a\tb\"}"),
      Refuses("BrokenLiteralInSkippedValue", R"({"x":[tru]})"),
      Refuses("SingleQuotes", R"({'Text':'a'})"),
      Refuses("UnquotedName", R"({Text:"a"})"),
      Refuses("InvalidEscape", R"({"Text":"\x41"})"),
      Refuses("ShortUnicodeEscape", R"({"Text":"\u12"})"),
      // Invalid UTF-8 and unpaired surrogates.
      Refuses("TruncatedUtf8InText", "{\"Text\":\"\xC3\"}"),
      Refuses("StrayContinuationByte", "{\"Text\":\"\x80\"}"),
      Refuses("OverlongEncoding", "{\"Text\":\"\xC0\xAF\"}"),
      Refuses("EncodedSurrogate", "{\"Text\":\"\xED\xA0\x80\"}"),
      Refuses("BeyondUnicode", "{\"Text\":\"\xF4\x90\x80\x80\"}"),
      Refuses("InvalidUtf8InSkippedName", "{\"\xFF\":1}"),
      Refuses("LoneHighSurrogateEscape", R"({"Text":"\uD800"})"),
      Refuses("LoneLowSurrogateEscape", R"({"Text":"\uDC00"})"),
      Refuses("HighSurrogateThenLetter", R"({"Text":"\uD83Cx"})"),
      Refuses("HighSurrogateThenNonSurrogateEscape", R"({"Text":"\uD83C\u0041"})"),
      Refuses("SwappedSurrogates", R"({"Text":"\uDFB5\uD83C"})"),
      // Nesting: the body's object is the first level.
      Reads("SixtyFourLevels", NestedArrays(63), {}),
      Refuses("SixtyFiveLevels", NestedArrays(64)),
  };
}

// Each parameter pairs one reader case with a chunk size of kWholeBody or 1.
class ReaderCaseTest : public testing::TestWithParam<std::tuple<ReaderCase, std::size_t>> {};

TEST_P(ReaderCaseTest, ReadsOrRefusesAsTheRulesSay) {
  const auto& [c, chunk_size] = GetParam();
  const Outcome outcome = Read(c.body, chunk_size);
  switch (c.expect) {
    case Expect::Record: {
      const Input* input = std::get_if<Input>(&outcome);
      // On failure, prints the refusal message or "null body" to say what came back instead.
      ASSERT_NE(input, nullptr) << (std::holds_alternative<Refused>(outcome) ? std::get<Refused>(outcome).message
                                                                              : "null body");
      EXPECT_EQ(input->Prefix, c.input.Prefix);
      EXPECT_EQ(input->Postfix, c.input.Postfix);
      EXPECT_EQ(input->Lyric, c.input.Lyric);
      EXPECT_EQ(input->Text, c.input.Text);
      break;
    }
    case Expect::Null:
      EXPECT_TRUE(std::holds_alternative<NullBody>(outcome));
      break;
    case Expect::Refusal: {
      const Refused* refused = std::get_if<Refused>(&outcome);
      ASSERT_NE(refused, nullptr);
      // The offset may equal the body size, as for a body that ends too early.
      EXPECT_LE(refused->offset, c.body.size());
      // Every refusal message must name its offset as "byte N".
      EXPECT_NE(refused->message.find("byte " + std::to_string(refused->offset)), std::string::npos)
          << refused->message;
      break;
    }
  }
}

std::string ReaderCaseName(const testing::TestParamInfo<ReaderCaseTest::ParamType>& info) {
  const auto& [c, chunk_size] = info.param;
  // Gives names such as TextOnly_Whole and TextOnly_ByteByByte.
  return std::string(c.name) + (chunk_size == 1 ? "_ByteByByte" : "_Whole");
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReaderCaseTest,
                         testing::Combine(testing::ValuesIn(ReaderCases()), testing::Values(kWholeBody, 1)),
                         ReaderCaseName);

// Where a refusal is reported and what it says, for the body fed whole.
TEST(InputJsonReaderTest, RefusalNamesTheFaultAndItsOffset) {
  struct Case {
    std::string body;
    std::size_t offset;
    std::string_view says;
  };
  // `{"Text":"a"}` is 12 bytes, so the x sits at 13. The byte order mark takes 0 to 2, putting the
  // array at 3. NestedArrays(64) opens its 64th array at byte 68, which starts the 65th level.
  // Empty or truncated bodies report their length.
  const std::vector<Case> cases = {
      {R"({"Text":"a"} x)", 13, "only whitespace may follow"},
      {kBom + "[]", 3, "array"},
      {"{\"Text\":\"a\nb\"}", 10, "0x0A"},
      {R"({"a":1,})", 7, "'}'"},
      {R"({"Postfix":1})", 12, "\"Postfix\" must be true or false"},
      {R"({"Text":[]})", 8, "\"Text\" must be a string or null"},
      {R"({"Text":"\uD800"})", 15, "surrogate unpaired"},
      {R"({"Text":"\uD800\u0041"})", 17, "surrogate unpaired"},
      {"{\"Text\":\"\xC3\"}", 9, "0xC3"},
      {"   ", 3, "no JSON value"},
      {R"({"a":1)", 6, "ends before"},
      {NestedArrays(64), 68, "64 levels"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Read(c.body, kWholeBody);
    const Refused* refused = std::get_if<Refused>(&outcome);
    ASSERT_NE(refused, nullptr) << c.body;
    EXPECT_EQ(refused->offset, c.offset) << c.body;
    EXPECT_NE(refused->message.find(c.says), std::string::npos) << refused->message;
  }
}

// Once refused, the reader rejects every later Write with the same offset, and Finish throws too.
TEST(InputJsonReaderTest, RefusalIsRepeatedByLaterCalls) {
  InputJsonReader reader;
  reader.Write(R"({"Prefix":)");
  std::size_t offset = 0;
  try {
    reader.Write("1}");
    FAIL() << "a number was taken for a flag";
  } catch (const JsonException& e) {
    offset = e.Offset();
  }
  try {
    reader.Write("}");
    FAIL() << "a refused body took more bytes";
  } catch (const JsonException& e) {
    EXPECT_EQ(e.Offset(), offset);
  }
  EXPECT_THROW(reader.Finish(), JsonException);
}

// Whitespace after the object may come in any number of chunks. Offsets count across chunks: "{}"
// plus "  " plus " ," puts the comma at byte 5.
TEST(InputJsonReaderTest, TrailingWhitespaceMayArriveInLaterChunks) {
  InputJsonReader reader;
  reader.Write(R"({"Lyric":false})");
  reader.Write(" \r\n");
  reader.Write("\t");
  const std::optional<Input> input = reader.Finish();
  ASSERT_TRUE(input);
  EXPECT_FALSE(input->Lyric);

  InputJsonReader late_garbage;
  late_garbage.Write("{}");
  late_garbage.Write("  ");
  try {
    late_garbage.Write(" ,");
    FAIL() << "a byte after the object was taken";
  } catch (const JsonException& e) {
    EXPECT_EQ(e.Offset(), 5u);
  }
}

// A chunk that ends inside a UTF-8 sequence or an escape of Text, with a long
// run of the string in the next chunk: the parser then resumes with bytes
// held over from the chunk before.
TEST(InputJsonReaderTest, ChunkCutInsideASequenceOrEscapeBeforeALongRun) {
  struct Case {
    const char* what;
    std::string before_cut;
    std::string after_cut;
    std::u16string decoded;
  };
  const std::vector<Case> cases = {
      {"two-byte sequence", "\xC3", "\xA9", u"é"},
      {"three-byte sequence after one byte", "\xE3", "\x81\x82", u"あ"},
      {"three-byte sequence after two bytes", "\xE3\x81", "\x82", u"あ"},
      {"four-byte sequence after three bytes", "\xF0\x9F\x8E", "\xB5", u"\U0001F3B5"},
      {"sequence after an escape", "\\n\xE3\x81", "\x82", u"\nあ"},
      {"unicode escape", "\\u304", "2", u"あ"},
      {"surrogate pair escape before its last digit", "\\uD83C\\uDFB", "5", u"\U0001F3B5"},
      {"surrogate pair escape between its halves", "\\uD83C", "\\uDFB5", u"\U0001F3B5"},
  };
  // Each case puts a run of 12288 'a' bytes after the cut.
  const std::size_t kRun = 3 * 4096;
  for (const Case& c : cases) {
    InputJsonReader reader;
    reader.Write(R"({"Text":")" + c.before_cut);
    reader.Write(c.after_cut + std::string(kRun, 'a') + R"("})");
    const std::optional<Input> input = reader.Finish();
    ASSERT_TRUE(input) << c.what;
    // The cut character or escape must decode once, followed by the whole run.
    EXPECT_EQ(input->Text, c.decoded + std::u16string(kRun, u'a')) << c.what;
  }
}

// The largest body the server lets through, one long Text fed as the network
// would deliver it; chunks end inside UTF-8 sequences and escapes.
TEST(InputJsonReaderTest, ReadsThirtyMillionByteText) {
  constexpr std::size_t kBodyLimit = 30'000'000;
  constexpr std::size_t kChunk = 64 * 1024;
  const std::string_view line = "親譲りの無鉄砲で小供の時から損ばかりしている。\\r\\n";
  const std::u16string_view line16 = u"親譲りの無鉄砲で小供の時から損ばかりしている。\r\n";
  const std::string head = R"({"Prefix":false,"Text":")";
  const std::string tail = "\"}";
  // As many whole lines as fit between head and tail. Each line ends with the two-character
  // escapes \r and \n, which decode to two UTF-16 units.
  const std::size_t lines = (kBodyLimit - head.size() - tail.size()) / line.size();
  std::string body = head + Repeat(line, lines) + tail;
  // The bytes left over are spaces after the closing brace, which is allowed trailing whitespace,
  // so the body is exactly the limit.
  body.append(kBodyLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kBodyLimit);

  InputJsonReader reader;
  // The last chunk is shorter whenever the body size is not a multiple of 64 KiB.
  for (std::size_t i = 0; i < body.size(); i += kChunk) reader.Write(std::string_view(body).substr(i, kChunk));
  std::optional<Input> input = reader.Finish();
  ASSERT_TRUE(input && input->Text);
  EXPECT_FALSE(input->Prefix);
  const std::u16string& text = *input->Text;
  // The decoded Text must be exactly lines times the line's UTF-16 length, with each line checked
  // in place below.
  ASSERT_EQ(text.size(), lines * line16.size());
  for (std::size_t i = 0; i < text.size(); i += line16.size()) {
    ASSERT_EQ(std::u16string_view(text).substr(i, line16.size()), line16) << "at unit " << i;
  }
}

}  // namespace
}  // namespace furigana
