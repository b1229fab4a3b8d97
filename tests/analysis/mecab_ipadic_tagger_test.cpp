#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/mecab_ipadic_tagger.h"

namespace furigana {
namespace {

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
  auto describe = [](std::vector<MeCabIpaDicNode> nodes) {
    std::u16string all;
    for (auto& node : nodes) all += node.Surface() + u"|" + node.Feature().value_or(u"-") + u"\n";
    return all;
  };
  std::vector<std::u16string> expected;
  for (const auto& line : lines) expected.push_back(describe(SharedTagger().Parse(line)));

  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::size_t i = static_cast<std::size_t>(t + round) % lines.size();
        if (describe(SharedTagger().Parse(lines[i])) != expected[i]) ++mismatches[t];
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
