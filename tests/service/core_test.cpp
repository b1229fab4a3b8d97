#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis/unicode_text.h"
#include "service/core.h"
#include "service/logging.h"

namespace furigana {
namespace {

Output Handle(std::u16string text, bool prefix = true, bool postfix = true, bool lyric = true) {
  Input input;
  input.Text = std::move(text);
  input.Prefix = prefix;
  input.Postfix = postfix;
  input.Lyric = lyric;
  return HandleConvert(input);
}

struct HandleCase {
  const char* what;
  std::u16string text;
  std::u16string expected;
  std::int32_t code;
};

// Each text through the handler, with all three tables.
void ExpectHandled(const std::vector<HandleCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Output output = Handle(c.text);
    EXPECT_EQ(output.Text, c.expected);
    EXPECT_EQ(output.Code, c.code);
  }
}

TEST(HandleConvertTest, KeepsLineBreaksSpacesAndCountsEmptyReadings) {
  const std::vector<HandleCase> cases = {
      {"empty text", u"", u"", 0},
      {"only line breaks", u"\n\n", u"\n\n", 0},
      {"trailing break", u"東京\n", u"東京(とうきょう)\n", 0},
      {"CR LF", u"東京\r\n大阪", u"東京(とうきょう)\r\n大阪(おおさか)", 0},
      {"LF", u"東京\n大阪", u"東京(とうきょう)\n大阪(おおさか)", 0},
      {"CR alone", u"東京\r大阪\r", u"東京(とうきょう)\r大阪(おおさか)\r", 0},
      {"LF inside a CR LF text stays", u"東京\r\n大阪\n京都", u"東京(とうきょう)\r\n大阪(おおさか)\n京都(きょうと)", 0},
      {"CR inside an LF text stays", u"東京\r大阪\n京都", u"東京(とうきょう)\r大阪(おおさか)\n京都(きょうと)", 0},
      {"single space", u"東京 大阪", u"東京(とうきょう) 大阪(おおさか)", 0},
      {"run of spaces", u"東京   大阪 ", u"東京(とうきょう)   大阪(おおさか) ", 0},
      {"only spaces", u"   ", u"   ", 0},
      {"tab and vertical tab stay", u"東京\t大阪\v", u"東京(とうきょう)\t大阪(おおさか)\v", 0},
      {"ideographic space passes", u"東京\u3000大阪", u"東京(とうきょう)\u3000大阪(おおさか)", 0},
      {"unknown kanji counts", u"黑と黑\n黑", u"黒(くろ)と黒(くろ)\n黒(くろ)", 0},
      {"typed brackets count", u"a()", u"a()", 1},
      {"empty reading filled", u"遙か彼方", u"遙(はる)か彼方(かなた)", 0},
      {"neighbouring readings joined", u"夜風と僕等", u"夜風(よかぜ)と僕等(ぼくら)", 0},
      {"lyric readings", u"一人と二人", u"一人(ひとり)と二人(ふたり)", 0},
      {"middle with an empty share", u"当たり前", u"当(あ)たり前(まえ)", 0},
  };
  ExpectHandled(cases);
}

// Line feeds, carriage returns, tabs and vertical tabs that the separator
// does not take come back in their place, and the words on either side are
// read as on lines of their own.
TEST(HandleConvertTest, EveryCharacterOfTheTextComesBack) {
  const std::vector<HandleCase> cases = {
      {"LFs in a CR LF text", u"花\n雪\n月\r\n", u"花(はな)\n雪(ゆき)\n月(つき)\r\n", 0},
      {"LF in a CR LF text, Latin", u"a\r\nb\nc", u"a\r\nb\nc", 0},
      {"CR in an LF text", u"a\rb\nc", u"a\rb\nc", 0},
      {"tab between words", u"夜風\t花", u"夜風(よかぜ)\t花(はな)", 0},
      {"tab and vertical tab", u"a\tb\vc", u"a\tb\vc", 0},
      // read together, 月星 makes 星 a suffix (ぼし)
      {"a break is a word boundary", u"月\n星\r\n", u"月(つき)\n星(ほし)\r\n", 0},
      {"no break, one word", u"月星\r\n", u"月(つき)星(ぼし)\r\n", 0},
      {"CR before the separator", u"東京\r\r\n大阪", u"東京(とうきょう)\r\r\n大阪(おおさか)", 0},
      {"only cut characters", u"\t\v\t\r\n\n", u"\t\v\t\r\n\n", 0},
      {"cut characters at both ends", u"\t東京\v", u"\t東京(とうきょう)\v", 0},
      {"spaces beside a tab", u"東京 \t 大阪 ", u"東京(とうきょう) \t 大阪(おおさか) ", 0},
      {"CR and space in an LF text", u"東京 \r 大阪\n", u"東京(とうきょう) \r 大阪(おおさか)\n", 0},
      // the tables and the count work on the whole line
      {"fixes in every stretch", u"遙か\t当たり前\v夜風", u"遙(はる)か\t当(あ)たり前(まえ)\v夜風(よかぜ)", 0},
      {"count over every stretch", u"a()\tb()\nc()\r\n()", u"a()\tb()\nc()\r\n()", 4},
  };
  ExpectHandled(cases);
}

// Kanji of the supplementary planes, which the dictionary does not know: each
// gets an empty reading, right behind it, and is counted.
TEST(HandleConvertTest, SupplementaryKanjiGetAReadingOrAnEmptyOne) {
  const std::vector<HandleCase> cases = {
      {"𠮟られた", u"\U00020B9Fられた", u"\U00020B9F()られた", 1},
      {"𩸽を焼く", u"\U00029E3Dを焼く", u"\U00029E3D()を焼(や)く", 1},
      {"before a space", u"\U00020B9F られた", u"\U00020B9F() られた", 1},
      {"after a space", u"花 \U00020B9F", u"花(はな) \U00020B9F()", 1},
      {"two, a space between", u"\U00020B9F \U00029E3D", u"\U00020B9F() \U00029E3D()", 2},
      {"beside an emoji", u"\U00020B9F\U0001F600", u"\U00020B9F()\U0001F600", 1},
      {"an emoji alone is no kanji", u"\U0001F600", u"\U0001F600", 0},
      {"one in every line", u"\U00020B9F\n\U00020B9F", u"\U00020B9F()\n\U00020B9F()", 2},
  };
  ExpectHandled(cases);
}

// A variation selector comes back right after its character, before any
// reading, wherever the line is cut or its spaces are protected.
TEST(HandleConvertTest, VariationSelectorsStayWithTheirCharacter) {
  const std::vector<HandleCase> cases = {
      {"inside a word", u"葛\U000E0100飾", u"葛\U000E0100飾(かつしか)", 0},
      {"after a tab", u"東京\t\U000E0100大阪", u"東京(とうきょう)\t\U000E0100大阪(おおさか)", 0},
      {"after a space", u"東京 \uFE00大阪", u"東京(とうきょう) \uFE00大阪(おおさか)", 0},
      {"at the start of a line", u"東京\n\uFE00大阪", u"東京(とうきょう)\n\uFE00大阪(おおさか)", 0},
      {"after a supplementary kanji", u"\U00020B9F\U000E0100られた", u"\U00020B9F\U000E0100()られた", 1},
      // the reading fixes see through selectors
      {"a reading filled", u"遙\uFE00か", u"遙\uFE00(はる)か", 0},
      {"a reading repaired", u"夜風\U000E0101が", u"夜風\U000E0101(よかぜ)が", 0},
  };
  ExpectHandled(cases);
}

TEST(HandleConvertTest, EachTableAppliesOnlyWhenAsked) {
  EXPECT_EQ(Handle(u"黑", false).Text, u"黑()");
  EXPECT_EQ(Handle(u"黑", false).Code, 1);
  EXPECT_EQ(Handle(u"当たり前", true, false).Text, u"当(あ)たり前()");
  EXPECT_EQ(Handle(u"当たり前", true, false).Code, 1);
  EXPECT_EQ(Handle(u"一人", true, true, false).Text, u"一(いち)人(にん)");
  // Postfix alone leaves the lyric readings; lyric alone still applies.
  EXPECT_EQ(Handle(u"夜風の一人", true, false, true).Text, u"夜(よる)風(ふう)の一人(ひとり)");
  EXPECT_EQ(Handle(u"遙か", true, false, false).Code, 1);
}

TEST(HandleConvertTest, MissingTextFailsBeforeAnyConversion) {
  Input input;
  EXPECT_THROW(HandleConvert(input), std::invalid_argument);
}

// The shared converter, except that a stretch holding U+E000 fails, as one
// whose reading does not fit its kanji would.
std::u16string FailOnPrivateUse(std::u16string_view stretch, const StopCheck& stop) {
  if (stretch.find(u'\uE000') != std::u16string_view::npos) throw std::runtime_error("this line cannot be converted");
  return Core::Converter().ConvertHere(stretch, To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"(", u")",
                                       stop);
}

Output HandleWith(std::u16string text, const ConversionHooks& hooks) {
  Input input;
  input.Text = std::move(text);
  return HandleConvertWith(input, hooks);
}

TEST(HandleConvertTest, AFailedLineGivesMinusOneAndKeepsTheRestAsReceived) {
  const ConversionHooks failing{{}, FailOnPrivateUse};
  Output output = HandleWith(u"東京\n\uE000大阪\n京都", failing);
  EXPECT_EQ(output.Code, -1);
  EXPECT_EQ(output.Text, u"東京(とうきょう)\n\uE000大阪\n京都");

  std::vector<std::u16string> lines = {u"遙か", u"\uE000", u"遙か"};
  EXPECT_EQ(Core::Convert(lines, true, false, false, failing), -1);
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"遙()か", u"\uE000", u"遙か"}));

  // A stretch that fails after one that converted fails its whole line.
  output = HandleWith(u"東京\r\n大阪\t\uE000\n京都\r\n京都", failing);
  EXPECT_EQ(output.Code, -1);
  EXPECT_EQ(output.Text, u"東京(とうきょう)\r\n大阪\t\uE000\n京都\r\n京都");
}

// A stand-in for the converter that shows each stretch as it came, so that
// texts of many thousand lines convert in no time; U+E000 fails its stretch.
std::u16string Bracketed(std::u16string_view stretch, const StopCheck&) {
  if (stretch.find(u'\uE000') != std::u16string_view::npos) throw std::runtime_error("this line cannot be converted");
  return u"<" + std::u16string(stretch) + u">";
}

std::u16string Joined(const std::vector<std::u16string>& lines, std::u16string_view separator) {
  std::u16string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += separator;
    joined += lines[i];
  }
  return joined;
}

// The handler's answer is the expected one to the unit; a long text's
// difference is not printed.
void ExpectSameAnswer(const Output& output, const Output& expected) {
  EXPECT_EQ(output.Code, expected.Code);
  EXPECT_TRUE(output.Text == expected.Text) << "the answers differ";
}

// What the lines must come to however they are spread over threads: each
// converted in turn by Core::Convert, joined again.
Output OneAfterAnother(std::vector<std::u16string> lines, std::u16string_view separator,
                       const ConversionHooks& hooks) {
  Output output;
  output.Code = Core::Convert(lines, true, true, true, hooks);
  output.Text = Joined(lines, separator);
  return output;
}

// Lines of lengths from none to a few thousand units, some of kanji and
// kana, some with spaces, tabs, typed "()" and, when asked (a text whose
// separator is CR LF), carriage returns; the same lines for the same seed.
std::vector<std::u16string> MixedLines(unsigned seed, std::size_t count, bool carriageReturns) {
  static const std::u16string_view kPieces[] = {u"a", u"漢字", u"かな", u" ", u"\t", u"()", u"\v", u"遙か", u"\r"};
  const std::size_t pieces = std::size(kPieces) - (carriageReturns ? 0 : 1);
  std::mt19937 random(seed);
  std::vector<std::u16string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::u16string line;
    const std::size_t length = random() % 4 == 0 ? random() % 3000 : random() % 40;
    while (line.size() < length) line += kPieces[random() % pieces];
    lines.push_back(std::move(line));
  }
  return lines;
}

struct BatchCase {
  const char* what;
  std::vector<std::u16string> lines;
  std::u16string separator;
};

std::vector<BatchCase> BatchCases() {
  std::vector<BatchCase> cases = {
      {"many short lines", MixedLines(1, 3000, false), u"\n"},
      {"CR LF, lines of every length", MixedLines(2, 400, true), u"\r\n"},
      {"CR", MixedLines(3, 400, false), u"\r"},
      {"many empty lines", std::vector<std::u16string>(5000), u"\n"},
      {"one line of a hundred thousand units", {std::u16string(100000, u'a')}, u"\n"},
  };
  // Lines around the lengths where a batch of lines may be cut, a CR LF
  // among them reaching over each such place.
  std::vector<std::u16string> aroundCuts;
  for (std::size_t length : {2046, 2047, 2048, 2049, 1, 4095, 4096, 0, 8191, 8192, 3}) {
    aroundCuts.push_back(std::u16string(length, u'x'));
  }
  cases.push_back({"lines around batch sizes, CR LF", aroundCuts, u"\r\n"});
  cases.push_back({"lines around batch sizes, LF", aroundCuts, u"\n"});
  std::vector<std::u16string> trailing = MixedLines(4, 300, false);
  trailing.emplace_back();
  cases.push_back({"a trailing separator", trailing, u"\n"});
  return cases;
}

// However many threads convert a long text, the answer is the one that its
// lines give converted one after another.
TEST(HandleConvertTest, ALongTextAnswersAsItsLinesOneAfterAnother) {
  const ConversionHooks bracketed{{}, Bracketed};
  for (const BatchCase& c : BatchCases()) {
    SCOPED_TRACE(c.what);
    const Output expected = OneAfterAnother(c.lines, c.separator, bracketed);
    const Output output = HandleWith(Joined(c.lines, c.separator), bracketed);
    ExpectSameAnswer(output, expected);
  }
}

// The -1 rule over batches: the first failed line and everything after it
// come back as received, whichever thread saw which failure first.
TEST(HandleConvertTest, AFailedLineOfALongTextKeepsTheRestAsReceived) {
  const ConversionHooks bracketed{{}, Bracketed};
  const std::vector<std::u16string> lines = MixedLines(5, 3000, false);
  struct FailureCase {
    const char* what;
    std::vector<std::size_t> failing;
  };
  const std::vector<FailureCase> cases = {
      {"the first line", {0}},
      {"a line in the middle", {1500}},
      {"the last line", {2999}},
      {"two lines far apart: the first counts", {700, 2600}},
      {"two lines side by side", {1800, 1801}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::u16string> text = lines;
    for (std::size_t line : c.failing) text[line] += u"\uE000";
    const Output expected = OneAfterAnother(text, u"\n", bracketed);
    ASSERT_EQ(expected.Code, -1);
    const Output output = HandleWith(Joined(text, u"\n"), bracketed);
    ExpectSameAnswer(output, expected);
  }
}

// The novel through the converter: its lines side by side give, byte for
// byte, what they give one after another, with every kind of line break.
TEST(HandleConvertTest, TheNovelAnswersTheSameOnEveryCore) {
  std::ifstream in(ZUVKY_TEST_DATA_DIR "/corpus/bocchan.txt");
  ASSERT_TRUE(in) << "no corpus";
  std::vector<std::u16string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(ToUtf16(line));
  for (std::u16string separator : {u"\n", u"\r\n", u"\r"}) {
    const Output expected = OneAfterAnother(lines, separator, {});
    const Output output = Handle(Joined(lines, separator));
    ExpectSameAnswer(output, expected);
  }
}

// Records the lines that reach the stand-in converter, and stops the driver
// once a given one has been converted.
class StopAfter {
 public:
  explicit StopAfter(std::u16string last) : last_(std::move(last)) {}

  ConversionHooks Hooks() {
    return {[this] { return stopped_.load(); },
            [this](std::u16string_view stretch, const StopCheck& stop) {
              {
                std::lock_guard lock(mutex_);
                seen_.emplace_back(stretch);
              }
              if (stretch == last_) stopped_ = true;
              return Bracketed(stretch, stop);
            }};
  }
  std::vector<std::u16string> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::u16string last_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<std::u16string> seen_;
};

// A check that fires stops the driver before the next line or stretch; what
// was converted stays converted and nothing else changes.
TEST(HandleConvertTest, AStopCheckThatFiresEndsTheConversionAfterTheCurrentLine) {
  {
    SCOPED_TRACE("a short text");
    StopAfter stop(u"c");
    EXPECT_THROW(HandleWith(u"a\nb\nc\nd\ne", stop.Hooks()), ConversionStopped);
    EXPECT_EQ(stop.Seen(), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  }
  {
    SCOPED_TRACE("the stretches of a line");
    StopAfter stop(u"y");
    EXPECT_THROW(HandleWith(u"x\ty\tz\nw", stop.Hooks()), ConversionStopped);
    EXPECT_EQ(stop.Seen(), (std::vector<std::u16string>{u"x", u"y"}));
  }
  {
    SCOPED_TRACE("a list of lines");
    StopAfter stop(u"b");
    std::vector<std::u16string> lines = {u"a", u"b", u"c", u"d"};
    EXPECT_THROW(Core::Convert(lines, true, true, true, stop.Hooks()), ConversionStopped);
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"<a>", u"<b>", u"c", u"d"}));
    EXPECT_EQ(stop.Seen(), (std::vector<std::u16string>{u"a", u"b"}));
  }
  {
    SCOPED_TRACE("a check that fires at once");
    StopAfter stop(u"");
    ConversionHooks hooks = stop.Hooks();
    hooks.Stop = [] { return true; };
    EXPECT_THROW(HandleWith(Joined(MixedLines(6, 3000, false), u"\n"), hooks), ConversionStopped);
    EXPECT_TRUE(stop.Seen().empty());
  }
}

// On the pool every thread that converts a line of the text stops before its
// next one: after the check fires, each begins one more stretch at most.
TEST(HandleConvertTest, AStopCheckThatFiresStopsEveryThreadOfALongText) {
  std::vector<std::u16string> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back(u"line-" + ToUtf16(std::to_string(i)));
  StopAfter stop(u"line-5000");
  std::atomic<bool> fired{false};
  std::atomic<int> begunAfter{0};
  ConversionHooks hooks = stop.Hooks();
  const StretchConversion recording = hooks.Convert;
  hooks.Convert = [&](std::u16string_view stretch, const StopCheck& check) {
    if (fired) ++begunAfter;
    return recording(stretch, check);
  };
  const StopCheck firing = hooks.Stop;
  hooks.Stop = [&] { return fired = firing(); };
  EXPECT_THROW(HandleWith(Joined(lines, u"\n"), hooks), ConversionStopped);
  EXPECT_TRUE(fired);
  EXPECT_LE(begunAfter, static_cast<int>(PoolThreads()) + 1);
  EXPECT_LT(stop.Seen().size(), lines.size());
}

// The endpoint hands its check through the thread that runs the handler.
TEST(HandleConvertTest, HandleConvertAsksTheStopCheckOfItsThread) {
  Input input;
  input.Text = u"東京";
  {
    StopScope scope([] { return true; });
    EXPECT_THROW(HandleConvert(input), ConversionStopped);
    {
      StopScope inner([] { return false; });
      EXPECT_EQ(HandleConvert(input).Text, u"東京(とうきょう)");
    }
    EXPECT_THROW(HandleConvert(input), ConversionStopped) << "the outer scope is back";
  }
  EXPECT_EQ(HandleConvert(input).Text, u"東京(とうきょう)");
}

TEST(CoreTest, TablesHoldTheirEntriesInOrder) {
  EXPECT_EQ(Core::PrefixTable().size(), 12u);
  EXPECT_EQ(Core::PostfixTable().size(), 10u);
  EXPECT_EQ(Core::LyricTable().size(), 10u);
  EXPECT_EQ(Core::PrefixTable().front(), std::make_pair(std::u16string(u"黑"), std::u16string(u"黒")));
  EXPECT_EQ(Core::PostfixTable().back(), std::make_pair(std::u16string(u"夜(よる)風(ふう)"), std::u16string(u"夜風(よかぜ)")));
  EXPECT_EQ(Core::LyricTable().back(), std::make_pair(std::u16string(u"千(せん)切(き)"), std::u16string(u"千切(ちぎ)")));
}

TEST(CoreTest, FixReplacesLeftToRightWithoutRescanning) {
  struct FixCase {
    std::u16string text;
    ReplacementTable table;
    std::u16string expected;
  };
  const std::vector<FixCase> cases = {
      {u"aaa", {{u"aa", u"b"}}, u"ba"},
      {u"aXa", {{u"a", u"aa"}}, u"aaXaa"},
      {u"ab", {{u"a", u"b"}, {u"bb", u"c"}}, u"c"},
      {u"none", {{u"x", u"y"}}, u"none"},
      {u"", {{u"x", u"y"}}, u""},
      // Entries apply in their order, each on what the ones before it left:
      // a key that only a later value makes, or that an earlier value took
      // apart, is not replaced.
      {u"b", {{u"aa", u"x"}, {u"b", u"aa"}}, u"aa"},
      {u"abc", {{u"ab", u"x"}, {u"bc", u"y"}}, u"xc"},
      {u"abc", {{u"abc", u"1"}, {u"ab", u"2"}}, u"1"},
      {u"abc", {{u"ab", u"2"}, {u"abc", u"1"}}, u"2c"},
      // Keys that start alike (A and \u0101 share a unit's low bits), an
      // empty key, a key at the very end.
      {u"\u0101c Ab", {{u"\u0101b", u"x"}, {u"Ab", u"y"}}, u"\u0101c y"},
      {u"ab", {{u"", u"x"}, {u"a", u"y"}}, u"yb"},
      {u"xab", {{u"ab", u"y"}}, u"xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    std::u16string buffer = c.text;
    Core::Fix(buffer, c.table);
    EXPECT_EQ(buffer, c.expected);
  }
}

// A variation selector belongs to the character before it: it hides no key,
// and comes back after the same character of the value, before its reading.
TEST(CoreTest, FixLooksThroughVariationSelectors) {
  struct FixCase {
    const char* what;
    std::u16string text;
    ReplacementTable table;
    std::u16string expected;
  };
  const ReplacementTable night = {{u"夜(よる)風(ふう)", u"夜風(よかぜ)"}};
  const ReplacementTable far = {{u"遙()か", u"遙(はる)か"}};
  const std::vector<FixCase> cases = {
      {"after the last kanji", u"夜(よる)風\U000E0101(ふう)", night, u"夜風\U000E0101(よかぜ)"},
      {"after a kanji whose reading the value drops", u"夜\uFE00(よる)風(ふう)", night, u"夜\uFE00風(よかぜ)"},
      {"after each kanji, several in a row", u"夜\uFE00\U000E0100(よる)風\uFE01(ふう)", night,
       u"夜\uFE00\U000E0100風\uFE01(よかぜ)"},
      {"after the occurrence's last unit", u"遙\uFE00()か\U000E0100", far, u"遙\uFE00(はる)か\U000E0100"},
      {"at the start and between occurrences", u"\uFE00遙()か\uFE01遙\uFE02()か", far,
       u"\uFE00遙(はる)か\uFE01遙\uFE02(はる)か"},
      {"a one-unit key", u"黑\U000E0100黑", {{u"黑", u"黒"}}, u"黒\U000E0100黒"},
      {"entries one after the other", u"前\uFE00()", {{u"前()", u"前(まえ)"}, {u"前(まえ)", u"前(ぜん)"}},
       u"前\uFE00(ぜん)"},
      // no character of the value stands where the selector stood
      {"inside brackets", u"遙(\uFE00)か遙\uFE00()か", far, u"遙(\uFE00)か遙\uFE00(はる)か"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string buffer = c.text;
    Core::Fix(buffer, c.table);
    EXPECT_EQ(buffer, c.expected);
  }
}

TEST(CoreTest, CountSubStringCountsWithoutOverlap) {
  EXPECT_EQ(Core::CountSubString(u"", u"()"), 0);
  EXPECT_EQ(Core::CountSubString(u"()", u""), 0);
  EXPECT_EQ(Core::CountSubString(u"()()", u"()"), 2);
  EXPECT_EQ(Core::CountSubString(u"(()", u"()"), 1);
  EXPECT_EQ(Core::CountSubString(u"aaaa", u"aa"), 2);
}

// Counts failed checks in a death test's child, where gtest's own
// expectations do not reach the parent; each failure is told on stderr.
struct ChildChecks {
  int failed = 0;
  void Expect(bool ok, const std::string& what) {
    if (ok) return;
    ++failed;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
  }
};

std::vector<LogEntry> CoreErrors(CaptureSink& sink) {
  std::vector<LogEntry> errors;
  for (auto& entry : sink.Entries()) {
    if (entry.Level == spdlog::level::err && entry.Category == kCoreCategory) errors.push_back(entry);
  }
  return errors;
}

// Fails the initialisation with a temporary directory that does not exist,
// then mends it; returns the number of failed checks.
int RetryScenario() {
  ChildChecks checks;
  auto sink = std::make_shared<CaptureSink>();
  auto logger = std::make_shared<spdlog::logger>(std::string(kCoreCategory), sink);
  logger->set_level(spdlog::level::trace);
  Core::UseLogger(logger);
  const std::string missing =
      (std::filesystem::path(ZUVKY_TEST_TMPDIR) / ("missing-" + std::to_string(::getpid())) / "dir").string();
  setenv("TMPDIR", missing.c_str(), 1);

  // First calls at once from many threads, then more in a row: one attempt
  // runs, the others wait for it or get its failure.
  const auto started = std::chrono::steady_clock::now();
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 5;
  std::atomic<int> failures{0};
  std::atomic<int> namingTheFolder{0};
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int call = 0; call < kCallsPerThread; ++call) {
        try {
          Handle(u"東京");
        } catch (const std::exception& e) {
          ++failures;
          namingTheFolder += std::string(e.what()).find(missing) != std::string::npos;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The tables are part of the same failed initialisation.
  try {
    Core::PrefixTable();
  } catch (const std::exception&) {
    ++failures;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  checks.Expect(failures == kThreads * kCallsPerThread + 1, "every call failed: " + std::to_string(failures));
  checks.Expect(namingTheFolder == kThreads * kCallsPerThread, "every failure names the temporary directory");
  auto errors = CoreErrors(*sink);
  const auto allowed = 1 + elapsed / Core::kInitialisationRetryInterval;
  checks.Expect(!errors.empty() && errors.size() <= static_cast<std::size_t>(allowed),
                std::to_string(errors.size()) + " attempts logged, at most " + std::to_string(allowed) + " allowed");
  checks.Expect(!errors.empty() && errors[0].Error && errors[0].Error->find(missing) != std::string::npos &&
                    errors[0].Error->find("does not exist") != std::string::npos,
                "the logged failure gives its reason");
  checks.Expect(!Core::IsReady(), "not ready after a failure");

  // A call after the interval tries again, and fails again while the cause stays.
  std::this_thread::sleep_for(Core::kInitialisationRetryInterval + std::chrono::milliseconds(100));
  const std::size_t before = CoreErrors(*sink).size();
  try {
    Handle(u"東京");
    checks.Expect(false, "converted without a temporary directory");
  } catch (const std::exception&) {
  }
  checks.Expect(CoreErrors(*sink).size() == before + 1, "a call after the interval tried again");

  // Once the cause is gone, the next attempt succeeds and says so.
  setenv("TMPDIR", ZUVKY_TEST_TMPDIR, 1);
  std::this_thread::sleep_for(Core::kInitialisationRetryInterval + std::chrono::milliseconds(100));
  Output output;
  try {
    output = Handle(u"東京");
  } catch (const std::exception& e) {
    checks.Expect(false, std::string("the retry failed: ") + e.what());
  }
  checks.Expect(output.Text == u"東京(とうきょう)", "the retry converts");
  checks.Expect(Core::IsReady(), "ready after the retry");
  const std::size_t attempts = CoreErrors(*sink).size();
  bool recoveryLogged = false;
  for (auto& entry : sink->Entries()) {
    recoveryLogged = recoveryLogged || (entry.Level == spdlog::level::info &&
                                        entry.Message.find(std::to_string(attempts) + " failed attempts") !=
                                            std::string::npos);
  }
  checks.Expect(recoveryLogged, "the recovery is logged with the number of failed attempts");
  checks.Expect(Handle(u"大阪").Text == u"大阪(おおさか)", "later calls convert");
  checks.Expect(CoreErrors(*sink).size() == attempts, "no attempt after success");
  return checks.failed;
}

// The initialisation runs once per process, so it is shown in a child.
TEST(CoreDeathTest, FailedInitialisationIsTriedAgainAtMostOnceASecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(RetryScenario() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace furigana
