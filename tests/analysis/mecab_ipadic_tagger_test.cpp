#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "analysis/mecab_ipadic_tagger.h"
#include "analysis/selector_text.h"
#include "analysis/unicode_text.h"
#include "platform/text.h"

namespace furigana {
namespace {

using test_support::WithoutSelectors;

// One tagger on the embedded dictionary (extracted under the test TMPDIR),
// shared by every test here as the service shares its one tagger.
MeCabIpaDicTagger& SharedTagger() {
  static std::unique_ptr<MeCabIpaDicTagger> tagger = MeCabIpaDicTagger::Create();
  return *tagger;
}

std::u16string JoinedSurfaces(std::vector<MeCabIpaDicNode>& nodes) {
  std::u16string joined;
  for (auto& node : nodes) joined += node.Surface();
  return joined;
}

TEST(MeCabIpaDicTaggerTest, EmptyAndSpaceOnlyLinesGiveNoNodes) {
  for (std::u16string line : {u"", u" \t  \t", u"\n\v \t"}) {
    EXPECT_TRUE(SharedTagger().Parse(line).empty());
  }
}

TEST(MeCabIpaDicTaggerTest, KeepsCarriageReturnsAndDropsOtherSpaces) {
  auto withCr = SharedTagger().Parse(u"東京\r大阪");
  EXPECT_EQ(JoinedSurfaces(withCr), u"東京\r大阪");

  for (std::u16string line : {u"東京\t大阪", u"東京\n大阪", u"東京\v大阪", u"東京 大阪"}) {
    auto nodes = SharedTagger().Parse(line);
    EXPECT_EQ(JoinedSurfaces(nodes), u"東京大阪");
  }
}

TEST(MeCabIpaDicTaggerTest, GivesTheBestPathWithFeatures) {
  auto nodes = SharedTagger().Parse(u"東京は");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Surface(), u"東京");
  EXPECT_EQ(nodes[0].Feature(), u"名詞,固有名詞,地域,一般,*,*,東京,トウキョウ,トーキョー");
  EXPECT_EQ(nodes[1].Surface(), u"は");
  EXPECT_EQ(nodes[1].Feature(), u"助詞,係助詞,*,*,*,*,は,ハ,ワ");
}

// The walk without nodes gives each morpheme's place in the line, skipped
// characters and selectors counted, and its feature as the dictionary holds
// it; in small pieces, each morpheme once, in order.
TEST(MeCabIpaDicTaggerTest, MorphemesComeAsPlacesInTheLine) {
  struct Expected {
    std::size_t begin;
    std::size_t end;
    std::string feature;
  };
  const std::u16string line = u"東京 は\t葛\U000E0100飾";
  const std::vector<Expected> expected = {
      {0, 2, "名詞,固有名詞,地域,一般,*,*,東京,トウキョウ,トーキョー"},
      {3, 4, "助詞,係助詞,*,*,*,*,は,ハ,ワ"},
      {5, 9, "名詞,固有名詞,人名,姓,*,*,葛飾,カツシカ,カツシカ"},
  };
  for (const MeCabIpaDicTagger::PieceLimits& limits :
       {MeCabIpaDicTagger::kPieceLimits, MeCabIpaDicTagger::PieceLimits{4, 1, 1}}) {
    SCOPED_TRACE(limits.Units);
    std::vector<Expected> seen;
    SharedTagger().ParseMorphemesInPieces(
        line,
        [&](std::span<const MeCabIpaDicTagger::Morpheme> morphemes) {
          for (const auto& morpheme : morphemes) seen.push_back({morpheme.Begin, morpheme.End, morpheme.Feature});
        },
        limits);
    if (limits.Units == MeCabIpaDicTagger::kPieceLimits.Units) {
      ASSERT_EQ(seen.size(), expected.size());
      for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].begin, expected[i].begin);
        EXPECT_EQ(seen[i].end, expected[i].end);
        EXPECT_EQ(seen[i].feature, expected[i].feature);
      }
      continue;
    }
    // Cut into pieces the words may read otherwise, but every unit that is
    // not skipped lies in one morpheme, in order.
    std::size_t next = 0;
    for (const auto& morpheme : seen) {
      while (next < line.size() && (line[next] == u' ' || line[next] == u'\t')) ++next;
      EXPECT_EQ(morpheme.begin, next);
      EXPECT_GT(morpheme.end, morpheme.begin);
      next = morpheme.end;
    }
    EXPECT_EQ(next, line.size());
  }
}

TEST(MeCabIpaDicTaggerTest, IdeographicSpaceIsAWordOfItsOwn) {
  auto nodes = SharedTagger().Parse(u"春\u3000夏");
  std::vector<std::u16string> surfaces;
  for (auto& node : nodes) surfaces.push_back(node.Surface());
  EXPECT_EQ(surfaces, (std::vector<std::u16string>{u"春", u"\u3000", u"夏"}));
  EXPECT_EQ(nodes[1].GetFeatureAt(1), u"空白");
}

TEST(MeCabIpaDicTaggerTest, UnknownKanjiHasSevenFields) {
  auto nodes = SharedTagger().Parse(u"遙");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].GetFeatureAt(6), u"*");
  EXPECT_EQ(nodes[0].GetFeatureAt(7), u"");
  EXPECT_EQ(nodes[0].GetFeatureAt(8), u"");
  EXPECT_NE(nodes[0].GetFeatureAt(0), u"");
}

TEST(MeCabIpaDicTaggerTest, SupplementaryAndLoneSurrogatesSurvive) {
  std::u16string line = u"𠮷野家\xD800です";
  auto nodes = SharedTagger().Parse(line);
  EXPECT_EQ(JoinedSurfaces(nodes), line);
}

TEST(MeCabIpaDicTaggerTest, AnalysesLinesLongerThanMeCabTakesAtOnce) {
  // MeCab alone refuses a sentence of about a megabyte.
  const std::u16string sentence = u"親譲りの無鉄砲で小供の時から損ばかりしている。";
  std::u16string line;
  while (line.size() < 400000) line += sentence;
  auto nodes = SharedTagger().Parse(line);
  EXPECT_EQ(JoinedSurfaces(nodes), line);
  auto once = SharedTagger().Parse(sentence);
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_EQ(nodes[i].Surface(), once[i].Surface());

  // A piece is never cut between the two halves of a surrogate pair.
  std::u16string pairs = u"a";
  while (pairs.size() < 66000) pairs += u"𠮷";
  auto pairNodes = SharedTagger().Parse(pairs);
  EXPECT_EQ(JoinedSurfaces(pairNodes), pairs);
  for (auto& node : pairNodes) {
    ASSERT_FALSE(node.Surface().empty());
    EXPECT_FALSE(node.Surface()[0] >= 0xDC00 && node.Surface()[0] <= 0xDFFF);
  }
}

// Surface and feature of every node, one a line, for comparing analyses.
std::u16string Describe(std::vector<MeCabIpaDicNode>& nodes) {
  std::u16string all;
  for (auto& node : nodes) all += node.Surface() + u"|" + node.Feature().value_or(u"-") + u"\n";
  return all;
}

std::u16string Repeat(std::u16string_view unit, std::size_t times) {
  std::u16string line;
  line.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) line += unit;
  return line;
}

// The line analysed whole by MeCab, as one piece.
std::vector<MeCabIpaDicNode> ParseWhole(std::u16string_view line) {
  std::vector<MeCabIpaDicNode> nodes;
  SharedTagger().ParseInPieces(
      line,
      [&](std::vector<MeCabIpaDicNode>& stretch) {
        for (auto& node : stretch) nodes.push_back(std::move(node));
      },
      {line.size() + 2, 0, 0});
  return nodes;
}

// A walk keeps its buffers on its thread for the next one; a walk begun from
// inside another's consumer, on the same thread, must leave the outer one's
// pieces as they were.
TEST(MeCabIpaDicTaggerTest, AWalkInsideAnotherLeavesItIntact) {
  const std::u16string outer = Repeat(u"親譲りの無鉄砲で小供の時から損ばかりしている。", 8);
  const std::u16string inner = u"遙か彼方の夜風に吹かれて";
  const std::u16string innerJoined = [&] {
    auto nodes = SharedTagger().Parse(inner);
    return JoinedSurfaces(nodes);
  }();
  std::u16string joined;
  int walks = 0;
  SharedTagger().ParseMorphemesInPieces(
      outer,
      [&](std::span<const MeCabIpaDicTagger::Morpheme> morphemes) {
        for (const auto& morpheme : morphemes) joined += outer.substr(morpheme.Begin, morpheme.End - morpheme.Begin);
        auto nodes = SharedTagger().Parse(inner);
        EXPECT_EQ(JoinedSurfaces(nodes), innerJoined);
        ++walks;
      },
      {40, 4, 4});
  EXPECT_EQ(joined, outer);
  EXPECT_GT(walks, 1);
}

TEST(MeCabIpaDicTaggerTest, LongLinesInPiecesReadAsTheyReadWhole) {
  // Cuts fall between morphemes, with context on both sides, so that a line
  // longer than a piece gives the morphemes that MeCab gives for it whole.
  struct Case {
    const char* name;
    std::u16string line;
  };
  std::u16string novel;
  {
    std::ifstream in(ZUVKY_TEST_DATA_DIR "/corpus/bocchan.txt");
    for (std::string line; std::getline(in, line);) novel += ToUtf16(line);
  }
  ASSERT_GT(novel.size(), 80000u);
  const std::vector<Case> cases = {
      {"words without a break", Repeat(u"夜風が吹く", 2000)},
      {"spaces, tabs and carriage returns at every cut", Repeat(u"東京\r大阪 です\t名古屋\u3000", 400)},
      {"kana, Latin and digits", Repeat(u"カタカナとひらがなとABCと123", 300)},
      {"supplementary characters", Repeat(u"𠮷野家の😀", 900)},
      {"the novel on one line", novel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.line.size(), 2 * MeCabIpaDicTagger::kPieceLimits.Units);
    auto pieces = SharedTagger().Parse(c.line);
    auto whole = ParseWhole(c.line);
    EXPECT_EQ(pieces.size(), whole.size());
    EXPECT_TRUE(Describe(pieces) == Describe(whole));
  }
}

TEST(MeCabIpaDicTaggerTest, ALineOfAMillionUnitsReadsAsItsSentencesDo) {
  // Longer than MeCab takes whole: each repeat reads as the short line does.
  constexpr std::size_t kRepeats = 200000;
  const std::u16string unit = u"夜風が吹く";
  auto alone = SharedTagger().Parse(unit);
  auto nodes = SharedTagger().Parse(Repeat(unit, kRepeats));
  ASSERT_EQ(nodes.size(), alone.size() * kRepeats);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto& expected = alone[i % alone.size()];
    differing += nodes[i].Surface() != expected.Surface() || nodes[i].Feature() != expected.Feature();
  }
  EXPECT_EQ(differing, 0u);
}

TEST(MeCabIpaDicTaggerTest, StretchesFollowThePieceWhateverTheLine) {
  // The caller's memory follows the piece: no stretch handed over is longer
  // than one, in ordinary text or in runs of one character class, where
  // MeCab's work grows with the square of the run it is given.
  const std::size_t limit = MeCabIpaDicTagger::kPieceLimits.Units;
  struct Case {
    const char* name;
    std::u16string line;
  };
  const std::vector<Case> cases = {
      {"a", std::u16string(200000, u'a')},
      {"katakana", std::u16string(50000, u'ア')},
      {"digits", std::u16string(50000, u'1')},
      {"full stops", std::u16string(50000, u'。')},
      {"emoji", Repeat(u"😀", 25000)},
      {"carriage returns", std::u16string(50000, u'\r')},
      {"words", Repeat(u"夜風が吹く", 10000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string joined;
    std::size_t stretches = 0, longest = 0;
    SharedTagger().ParseInPieces(c.line, [&](std::vector<MeCabIpaDicNode>& nodes) {
      std::size_t units = 0;
      for (auto& node : nodes) {
        units += node.Surface().size();
        joined += node.Surface();
      }
      ++stretches;
      longest = std::max(longest, units);
    });
    EXPECT_EQ(joined, c.line);
    EXPECT_LE(longest, limit);
    EXPECT_GE(stretches, c.line.size() / limit);
  }
}

// The surfaces that ParseInPieces hands over for the line, joined. Wherever a
// cut falls, each node holds whole characters, each with its selectors, and
// fits in a piece.
std::u16string JoinedPieces(std::u16string_view line, const MeCabIpaDicTagger::PieceLimits& limits) {
  std::u16string joined;
  SharedTagger().ParseInPieces(
      line,
      [&](std::vector<MeCabIpaDicNode>& nodes) {
        for (auto& node : nodes) {
          ASSERT_FALSE(node.Surface().empty());
          EXPECT_FALSE(IsLowSurrogate(node.Surface()[0])) << "a pair split";
          EXPECT_EQ(VariationSelectorLengthAt(node.Surface(), 0), 0u) << "a selector cut from its character";
          EXPECT_LE(node.Surface().size(), limits.Units);
          joined += node.Surface();
        }
      },
      limits);
  return joined;
}

TEST(MeCabIpaDicTaggerTest, SmallPiecesCutInsideRunsButNeverLoseOrSplitACharacter) {
  // With pieces this small a single morpheme may fill a piece's trusted part
  // or the whole piece; the cut then falls inside the run, at the last
  // boundary before the margin or at the piece's end, but never between the
  // halves of a surrogate pair.
  struct Case {
    const char* name;
    std::u16string line;
    MeCabIpaDicTagger::PieceLimits limits;
  };
  const std::vector<Case> cases = {
      {"a run of Latin letters", std::u16string(100, u'a'), {8, 2, 2}},
      {"a run of emoji, pieces ending mid pair", Repeat(u"😀", 50), {9, 2, 2}},
      {"a run of kanji without lead room", Repeat(u"漢", 60), {6, 3, 1}},
      {"words and skipped characters", Repeat(u"夜風が 吹く\t", 30), {12, 3, 3}},
      {"a line that is only just longer than a piece", u"遙か彼方の夜風に吹かれて", {11, 2, 2}},
      // Pieces so short that the next one often shares no boundary with
      // this one but its own start.
      {"sentences in pieces barely longer than margin and lead",
       Repeat(u"親譲りの無鉄砲で小供の時から損ばかりしている。小学校に居る時分学校の二階から飛び降りて", 10),
       {10, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string expected;
    for (char16_t ch : c.line) {
      if (ch != u' ' && ch != u'\t') expected.push_back(ch);
    }
    EXPECT_EQ(JoinedPieces(c.line, c.limits), expected);
  }
}

// MeCab reads the line without its variation selectors, and each comes back
// in the surface of the node whose character it follows; one with no
// character before it comes back as a node of its own.
TEST(MeCabIpaDicTaggerTest, VariationSelectorsStayWithTheCharacterBeforeThem) {
  const std::u16string lone = u"記号,一般,*,*,*,*,*";
  struct Case {
    const char* name;
    std::u16string line;
    std::vector<std::u16string> surfaces;
  };
  const std::vector<Case> cases = {
      // read with the selector, 葛 and 飾 part and each gets a reading of its own
      {"a supplementary selector inside a word", u"葛\U000E0100飾", {u"葛\U000E0100飾"}},
      {"a selector of the first block inside a word", u"葛\uFE00飾区", {u"葛\uFE00飾", u"区"}},
      {"several in a row", u"葛\uFE00\U000E0101\uFE0F飾", {u"葛\uFE00\U000E0101\uFE0F飾"}},
      {"at a word's end", u"東京\uFE0Eは\U000E01EF", {u"東京\uFE0E", u"は\U000E01EF"}},
      {"after a supplementary kanji", u"\U00020B9F\U000E0100られた", {u"\U00020B9F\U000E0100", u"られ", u"た"}},
      {"after a carriage return", u"東京\r\uFE00大阪", {u"東京", u"\r\uFE00", u"大阪"}},
      {"at the line's start", u"\uFE00\U000E0100東京", {u"\uFE00\U000E0100", u"東京"}},
      {"after a tab, and at the end after a space", u"東京\t\U000E0100大阪 \uFE01",
       {u"東京", u"\U000E0100", u"大阪", u"\uFE01"}},
      {"selectors and spaces only", u"\t\uFE00 \uFE01", {u"\uFE00", u"\uFE01"}},
      // just outside both blocks: characters that MeCab reads, of its default category
      {"neighbours of the blocks", u"東京\uFE10\U000E01F0", {u"東京", u"\uFE10\U000E01F0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nodes = SharedTagger().Parse(c.line);
    std::vector<std::u16string> surfaces;
    for (auto& node : nodes) surfaces.push_back(node.Surface());
    EXPECT_EQ(surfaces, c.surfaces);

    // The other nodes are the analysis of the line without its selectors.
    auto plain = SharedTagger().Parse(WithoutSelectors(c.line));
    std::size_t next = 0;
    for (auto& node : nodes) {
      if (WithoutSelectors(node.Surface()).empty()) {
        EXPECT_EQ(node.Feature(), lone);
        continue;
      }
      ASSERT_LT(next, plain.size());
      EXPECT_EQ(WithoutSelectors(node.Surface()), plain[next].Surface());
      EXPECT_EQ(node.Feature(), plain[next].Feature());
      ++next;
    }
    EXPECT_EQ(next, plain.size());
  }
  auto word = SharedTagger().Parse(u"葛\U000E0100飾");
  ASSERT_EQ(word.size(), 1u);
  EXPECT_EQ(word[0].GetFeatureAt(7), u"カツシカ");
}

TEST(MeCabIpaDicTaggerTest, PieceCutsNeverPartACharacterFromItsSelectors) {
  // A run of one class gives a piece no boundary, so that the piece is cut
  // at its end; the cut then moves back before the character whose
  // selectors it would have cut off. Words end pieces at their boundaries,
  // which lie after their selectors.
  struct Case {
    const char* name;
    std::u16string line;
    MeCabIpaDicTagger::PieceLimits limits;
  };
  const std::vector<Case> cases = {
      {"Latin letters, pieces ending before a selector", Repeat(u"a\uFE00", 60), {9, 2, 2}},
      {"Latin letters, pieces ending inside a supplementary selector", Repeat(u"a\U000E0100", 40), {8, 2, 2}},
      {"supplementary kanji", Repeat(u"\U00020B9F\U000E0100", 40), {10, 2, 2}},
      {"several after each letter", Repeat(u"a\uFE00\U000E0100\uFE01", 30), {11, 2, 2}},
      {"digits with words between", Repeat(u"12\uFE00345\U000E0100678の夜風\uFE00", 20), {12, 3, 3}},
      {"words, the service's pieces", Repeat(u"夜風\uFE00が\U000E0100吹く\uFE0E葛\U000E0100飾。", 600),
       MeCabIpaDicTagger::kPieceLimits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(JoinedPieces(c.line, c.limits) == c.line);
  }

  // A character whose selectors fill a whole piece is cut among them; the
  // rest come back after it as lone selectors.
  const std::u16string crowded = u"葛" + Repeat(u"\uFE00", 30) + u"飾";
  std::vector<std::u16string> surfaces;
  SharedTagger().ParseInPieces(
      crowded,
      [&](std::vector<MeCabIpaDicNode>& nodes) {
        for (auto& node : nodes) surfaces.push_back(node.Surface());
      },
      {8, 2, 2});
  ASSERT_GE(surfaces.size(), 3u);
  EXPECT_EQ(surfaces.front().substr(0, 2), u"葛\uFE00");
  EXPECT_EQ(surfaces.back(), u"飾");
  std::u16string joined;
  for (const auto& surface : surfaces) joined += surface;
  EXPECT_EQ(joined, crowded);
}

TEST(MeCabIpaDicTaggerTest, RefusesPiecesWithoutRoomBesideMarginAndLead) {
  for (MeCabIpaDicTagger::PieceLimits limits :
       {MeCabIpaDicTagger::PieceLimits{0, 0, 0}, MeCabIpaDicTagger::PieceLimits{1, 0, 0},
        MeCabIpaDicTagger::PieceLimits{10, 5, 4}}) {
    EXPECT_THROW(SharedTagger().ParseInPieces(u"東京", [](auto&) {}, limits), std::invalid_argument);
  }
}

TEST(MeCabIpaDicTaggerTest, NodesOutliveLaterAnalyses) {
  auto first = SharedTagger().Parse(u"東京は");
  auto second = SharedTagger().Parse(u"大阪へ");
  EXPECT_EQ(first[0].GetFeatureAt(7), u"トウキョウ");
  EXPECT_EQ(second[0].GetFeatureAt(7), u"オオサカ");
}

TEST(MeCabIpaDicTaggerTest, ConcurrentParsesMatchSequentialOnes) {
  const std::vector<std::u16string> lines = {u"遙か彼方の夜風に吹かれて", u"吾輩は猫である。名前はまだ無い。",
                                             u"取り出す書き換える", u"東京\r大阪\u3000名古屋",
                                             u"親譲りの無鉄砲で小供の時から損ばかりしている。"};
  const auto describe = [](std::u16string_view line) {
    auto nodes = SharedTagger().Parse(line);
    return Describe(nodes);
  };
  std::vector<std::u16string> expected;
  for (const auto& line : lines) expected.push_back(describe(line));

  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::size_t i = static_cast<std::size_t>(t + round) % lines.size();
        if (describe(lines[i]) != expected[i]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(MeCabIpaDicTaggerTest, IgnoresTheMachinesMeCabConfiguration) {
  // A user's or the system's MeCab configuration must not decide which
  // dictionary opens or how it reads.
  const char* previous = std::getenv("MECABRC");
  std::string saved = previous ? previous : "";
  setenv("MECABRC", "/nonexistent/mecabrc", 1);
  auto tagger = MeCabIpaDicTagger::Create();
  if (previous) {
    setenv("MECABRC", saved.c_str(), 1);
  } else {
    unsetenv("MECABRC");
  }
  auto nodes = tagger->Parse(u"東京は");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].GetFeatureAt(8), u"トーキョー");
}

TEST(MeCabIpaDicTaggerTest, ThreadsThatEndAndTaggersThatGoLeaveThingsUsable) {
  // A thread that ends returns its lattice; one that outlives its tagger
  // finds it gone and a later tagger gives it a fresh one.
  for (int round = 0; round < 20; ++round) {
    std::thread([] { EXPECT_EQ(SharedTagger().Parse(u"東京")[0].GetFeatureAt(7), u"トウキョウ"); }).join();
  }
  auto first = MeCabIpaDicTagger::Create();
  EXPECT_EQ(first->Parse(u"大阪")[0].GetFeatureAt(7), u"オオサカ");
  first.reset();
  auto second = MeCabIpaDicTagger::Create();
  EXPECT_EQ(second->Parse(u"大阪")[0].GetFeatureAt(7), u"オオサカ");
}

TEST(MeCabIpaDicTaggerTest, ParseAfterDisposeFailsAndDisposeTwiceIsHarmless) {
  auto tagger = MeCabIpaDicTagger::Create();
  EXPECT_FALSE(tagger->Parse(u"東京").empty());
  tagger->Dispose();
  tagger->Dispose();
  EXPECT_THROW(tagger->Parse(u"東京"), ObjectDisposedException);
}

}  // namespace
}  // namespace furigana
