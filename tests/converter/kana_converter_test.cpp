#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis/selector_text.h"
#include "converter/kana_converter.h"
#include "converter/utilities.h"
#include "platform/usable_cores.h"

namespace furigana {
namespace {

using test_support::WithoutSelectors;

KanaConverter& SharedConverter() {
  static KanaConverter converter;
  return converter;
}

// A tagger on the same dictionary, for seeing where the converter's pieces fall.
MeCabIpaDicTagger& SharedConverterTagger() {
  static std::unique_ptr<MeCabIpaDicTagger> tagger = MeCabIpaDicTagger::Create();
  return *tagger;
}

std::u16string Convert(std::u16string text, To to, Mode mode, RomajiSystem system = RomajiSystem::Hepburn,
                       std::u16string open = u"(", std::u16string close = u")") {
  return SharedConverter().Convert(std::move(text), to, mode, system, std::move(open), std::move(close)).Get();
}

struct LayoutCase {
  To to;
  Mode mode;
  std::u16string expected;
};

TEST(KanaConverterTest, WritesMatteInEveryScriptAndLayout) {
  const std::vector<LayoutCase> cases = {
      {To::Hiragana, Mode::Plain, u"まって"},
      {To::Katakana, Mode::Plain, u"マッテ"},
      {To::Romaji, Mode::Plain, u"matte"},
      {To::Hiragana, Mode::Spaced, u"まっ て "},
      {To::Katakana, Mode::Spaced, u"マッ テ "},
      {To::Romaji, Mode::Spaced, u"matte "},
      {To::Hiragana, Mode::Okurigana, u"待(ま)って"},
      {To::Katakana, Mode::Okurigana, u"待(マ)って"},
      {To::Romaji, Mode::Okurigana, u"待(ma)って"},
      {To::Hiragana, Mode::Furigana, u"<ruby>待<rp>(</rp><rt>ま</rt><rp>)</rp></ruby>って"},
      {To::Katakana, Mode::Furigana, u"<ruby>待<rp>(</rp><rt>マ</rt><rp>)</rp></ruby>って"},
      {To::Romaji, Mode::Furigana,
       u"<ruby>待<rp>(</rp><rt>ma</rt><rp>)</rp></ruby>っ<ruby>て<rp>(</rp><rt>tte</rt><rp>)</rp></ruby>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(u"待って", c.to, c.mode), c.expected)
        << "script " << static_cast<int>(c.to) << " layout " << static_cast<int>(c.mode);
  }
}

TEST(KanaConverterTest, VariationSelectorsFollowTheirCharacterInEveryScriptAndLayout) {
  // 待 and っ each with a selector: the layouts that write the text write
  // each selector right after its character, before any reading; the plain
  // layouts write readings in place of the characters, and no selector.
  const std::vector<LayoutCase> cases = {
      {To::Hiragana, Mode::Plain, u"まって"},
      {To::Katakana, Mode::Plain, u"マッテ"},
      {To::Romaji, Mode::Plain, u"matte"},
      {To::Hiragana, Mode::Spaced, u"まっ て "},
      {To::Katakana, Mode::Spaced, u"マッ テ "},
      {To::Romaji, Mode::Spaced, u"matte "},
      {To::Hiragana, Mode::Okurigana, u"待\uFE00(ま)っ\U000E0100て"},
      {To::Katakana, Mode::Okurigana, u"待\uFE00(マ)っ\U000E0100て"},
      {To::Romaji, Mode::Okurigana, u"待\uFE00(ma)っ\U000E0100て"},
      {To::Hiragana, Mode::Furigana, u"<ruby>待\uFE00<rp>(</rp><rt>ま</rt><rp>)</rp></ruby>っ\U000E0100て"},
      {To::Katakana, Mode::Furigana, u"<ruby>待\uFE00<rp>(</rp><rt>マ</rt><rp>)</rp></ruby>っ\U000E0100て"},
      {To::Romaji, Mode::Furigana,
       u"<ruby>待\uFE00<rp>(</rp><rt>ma</rt><rp>)</rp></ruby>っ\U000E0100<ruby>て<rp>(</rp><rt>tte</rt><rp>)</rp></ruby>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "script " << static_cast<int>(c.to) << " layout " << static_cast<int>(c.mode));
    EXPECT_EQ(Convert(u"待\uFE00っ\U000E0100て", c.to, c.mode), c.expected);
  }
}

TEST(KanaConverterTest, VariationSelectorsComeBackAfterTheirCharacterAndChangeNoReading) {
  struct SelectorCase {
    const char* what;
    std::u16string text;
    std::u16string expected;
  };
  const std::vector<SelectorCase> cases = {
      // read with the selector, 葛 and 飾 would part: 葛(かずら)󠄀飾(かざり)
      {"inside a word, supplementary block", u"葛\U000E0100飾", u"葛\U000E0100飾(かつしか)"},
      {"inside a word, first block", u"葛\uFE00飾", u"葛\uFE00飾(かつしか)"},
      {"several in a row", u"葛\uFE00\U000E0101飾区", u"葛\uFE00\U000E0101飾(かつしか)区(く)"},
      {"after kana", u"ひら\uFE00が\U000E0100な", u"ひら\uFE00が\U000E0100な"},
      {"after a supplementary kanji", u"\U00020B9F\U000E0100られた", u"\U00020B9F\U000E0100()られた"},
      {"after an unknown kanji", u"遙\uFE00か", u"遙\uFE00()か"},
      {"at the line's start", u"\U000E0100東京", u"\U000E0100東京(とうきょう)"},
      {"after a tab, which the analysis drops", u"東京\t\uFE00大阪", u"東京(とうきょう)\uFE00大阪(おおさか)"},
      {"after a carriage return", u"東京\r\U000E0100大阪", u"東京(とうきょう)\r\U000E0100大阪(おおさか)"},
      {"only selectors", u"\uFE00\U000E0100", u"\uFE00\U000E0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string converted = Convert(c.text, To::Hiragana, Mode::Okurigana);
    EXPECT_EQ(converted, c.expected);
    EXPECT_EQ(WithoutSelectors(converted), Convert(WithoutSelectors(c.text), To::Hiragana, Mode::Okurigana));
  }

  // A line of many pieces: where a piece ends, the selectors after its last
  // character stay with it.
  constexpr std::size_t kRepeats = 400;
  const std::u16string sentence = u"葛\U000E0100飾区の夜風\uFE00が吹く\U000E0101。";
  const std::u16string once = Convert(sentence, To::Hiragana, Mode::Okurigana);
  EXPECT_EQ(once, u"葛\U000E0100飾(かつしか)区(く)の夜(よる)風\uFE00(ふう)が吹(ふ)く\U000E0101。");
  std::u16string line, expected;
  for (std::size_t i = 0; i < kRepeats; ++i) {
    line += sentence;
    expected += once;
  }
  ASSERT_GT(line.size(), 4 * MeCabIpaDicTagger::kPieceLimits.Units);
  EXPECT_TRUE(Convert(line, To::Hiragana, Mode::Okurigana) == expected);
}

// The service's layout is written without divisions: line by line it gives
// what the divisions of the tagger's nodes give, written element by element.
TEST(KanaConverterTest, KanaOkuriganaWritesWhatTheDivisionsHold) {
  std::vector<std::u16string> lines = {u"遙か彼方の夜風に吹かれて", u"駄々っ子の人々", u"葛\U000E0100飾で\U00020B9Fられた",
                                       u"東京\r大阪 abc、", u"\uFE00取り出す\uFE01"};
  std::ifstream corpus(ZUVKY_TEST_DATA_DIR "/corpus/bocchan.txt");
  for (std::string line; std::getline(corpus, line) && lines.size() < 200;) lines.push_back(ToUtf16(line));
  for (const auto& line : lines) {
    for (To to : {To::Hiragana, To::Katakana}) {
      std::u16string expected;
      for (auto& node : SharedConverterTagger().Parse(line)) {
        const Division division(node, Utilities::GetTextType(node.Surface()), RomajiSystem::Hepburn);
        for (const auto& element : division) {
          expected += element.Surface;
          if (element.Kind != TextType::PureKanji) continue;
          expected += u"(" + (to == To::Hiragana ? element.HiraganaReading() : element.KatakanaReading()) + u")";
        }
      }
      EXPECT_TRUE(SharedConverter().ConvertHere(line, to, Mode::Okurigana, RomajiSystem::Hepburn, u"(", u")") ==
                  expected)
          << "script " << static_cast<int>(to) << ", line " << ToUtf8(line);
    }
  }
}

TEST(KanaConverterTest, ALineOfManyPiecesReadsAsItsSentencesInEveryScriptAndLayout) {
  // Long enough to be analysed in pieces. Of these sentences the first that
  // has a piece end right after a small tsu is taken, so that the tsu's
  // doubling has to reach into the next piece.
  constexpr std::size_t kRepeats = 600;
  std::u16string sentence, line;
  for (std::u16string candidate : {u"待って", u"待ってよ", u"行ってきます", u"言ったでしょう", u"真っ赤な空"}) {
    std::u16string repeated;
    for (std::size_t i = 0; i < kRepeats; ++i) repeated += candidate;
    bool endsInTsu = false;
    SharedConverterTagger().ParseInPieces(repeated, [&](std::vector<MeCabIpaDicNode>& nodes) {
      endsInTsu = endsInTsu || nodes.back().Surface().back() == u'っ';
    });
    if (!endsInTsu) continue;
    sentence = candidate;
    line = std::move(repeated);
    break;
  }
  ASSERT_FALSE(sentence.empty()) << "no piece ends after a small tsu; the doubling is not put to the test";

  for (To to : {To::Hiragana, To::Katakana, To::Romaji}) {
    for (Mode mode : {Mode::Plain, Mode::Spaced, Mode::Okurigana, Mode::Furigana}) {
      SCOPED_TRACE(testing::Message() << "script " << static_cast<int>(to) << " layout " << static_cast<int>(mode));
      std::u16string once = Convert(sentence, to, mode), expected;
      for (std::size_t i = 0; i < kRepeats; ++i) expected += once;
      EXPECT_TRUE(Convert(line, to, mode) == expected);
    }
  }
}

// A line of many pieces asks after each piece whether to go on, and ends as
// soon as it is told to stop; told nothing, it converts as without a check.
TEST(KanaConverterTest, AStopCheckEndsALongLineBetweenItsPieces) {
  std::u16string line;
  while (line.size() < 8 * MeCabIpaDicTagger::kPieceLimits.Units) line += u"遙か彼方の夜風に吹かれて。";
  auto compose = [&](const StopCheck& stop) {
    return KanaConverter::ComposeOutput(SharedConverterTagger(), line, To::Hiragana, Mode::Okurigana,
                                        RomajiSystem::Hepburn, u"(", u")", stop);
  };
  int asked = 0;
  EXPECT_THROW(compose([&] { return ++asked > 0; }), ConversionStopped);
  EXPECT_EQ(asked, 1) << "no piece after the first";

  asked = 0;
  EXPECT_TRUE(compose([&] { return ++asked < 0; }) == Convert(line, To::Hiragana, Mode::Okurigana));
  EXPECT_GE(asked, 8) << "asked after every piece";

  EXPECT_THROW(SharedConverter().ConvertHere(line, To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"(",
                                             u")", [] { return true; }),
               ConversionStopped);
}

TEST(KanaConverterTest, NothingToAnalyseGivesNothingInEveryLayout) {
  for (std::u16string text : {u"", u" \t\n\v "}) {
    for (To to : {To::Hiragana, To::Katakana, To::Romaji}) {
      for (Mode mode : {Mode::Plain, Mode::Spaced, Mode::Okurigana, Mode::Furigana}) {
        EXPECT_EQ(Convert(text, to, mode), u"");
      }
    }
  }
}

TEST(KanaConverterTest, UnknownScriptOrLayoutGivesNothing) {
  EXPECT_EQ(Convert(u"東京", static_cast<To>(3), Mode::Okurigana), u"");
  EXPECT_EQ(Convert(u"東京", static_cast<To>(-1), Mode::Plain), u"");
  EXPECT_EQ(Convert(u"東京", To::Hiragana, static_cast<Mode>(4)), u"");
}

TEST(KanaConverterTest, KeepsCarriageReturnsAndDropsOtherSpaces) {
  EXPECT_EQ(Convert(u"東京\r大阪", To::Hiragana, Mode::Okurigana), u"東京(とうきょう)\r大阪(おおさか)");
  EXPECT_EQ(Convert(u"東京\r大阪", To::Hiragana, Mode::Plain), u"とうきょう\rおおさか");
  EXPECT_EQ(Convert(u"東京\t大阪 です", To::Hiragana, Mode::Okurigana), u"東京(とうきょう)大阪(おおさか)です");
}

TEST(KanaConverterTest, SpacedEndsWithASpaceExceptAfterASmallTsuInRomaji) {
  EXPECT_EQ(Convert(u"東京は", To::Hiragana, Mode::Spaced), u"とうきょう は ");
  EXPECT_EQ(Convert(u"あっ", To::Romaji, Mode::Spaced), u"a");
  EXPECT_EQ(Convert(u"あっ", To::Romaji, Mode::Plain), u"a");
}

TEST(KanaConverterTest, SmallTsuDoublesWhatFollows) {
  // The doubling repeats the next romaji's first letter as it is.
  EXPECT_EQ(Convert(u"行っちゃう", To::Romaji, Mode::Plain), u"icchau");
  EXPECT_EQ(Convert(u"あっ。", To::Romaji, Mode::Plain), u"a..");
  EXPECT_EQ(Convert(u"真っ赤", To::Romaji, Mode::Furigana),
            u"<ruby>真<rp>(</rp><rt>ma</rt><rp>)</rp></ruby>っ<ruby>赤<rp>(</rp><rt>kka</rt><rp>)</rp></ruby>");
  EXPECT_EQ(Convert(u"真っ赤", To::Romaji, Mode::Okurigana), u"真(ma)っ赤(ka)");
  // Punctuation gets ruby of itself in the furigana layout, Latin in the plain one.
  EXPECT_EQ(Convert(u"。", To::Romaji, Mode::Furigana), u"<ruby>。<rp>(</rp><rt>。</rt><rp>)</rp></ruby>");
  EXPECT_EQ(Convert(u"。", To::Romaji, Mode::Plain), u".");
}

TEST(KanaConverterTest, DoublingOntoNothingFailsTheTask) {
  ConversionTask task = SharedConverter().Convert(u"あっ遙", To::Romaji, Mode::Plain, RomajiSystem::Hepburn, u"(", u")");
  EXPECT_FALSE(task.Succeeded());
  EXPECT_THROW(task.Get(), std::logic_error);
  // Taken for good, the task still has no result to give.
  EXPECT_THROW(std::move(task).Get(), std::logic_error);
}

TEST(KanaConverterTest, KanaKeepTheirScriptInTheWrittenLayouts) {
  EXPECT_EQ(Convert(u"カタカナとひらがな", To::Hiragana, Mode::Okurigana), u"カタカナとひらがな");
  EXPECT_EQ(Convert(u"カタカナとひらがな", To::Katakana, Mode::Furigana), u"カタカナとひらがな");
  EXPECT_EQ(Convert(u"カタカナとひらがな", To::Hiragana, Mode::Plain), u"かたかなとひらがな");
  EXPECT_EQ(Convert(u"カタカナとひらがな", To::Katakana, Mode::Plain), u"カタカナトヒラガナ");
}

TEST(KanaConverterTest, EmptyDelimitersAndUnknownReadings) {
  EXPECT_EQ(Convert(u"遙か", To::Hiragana, Mode::Okurigana), u"遙()か");
  EXPECT_EQ(Convert(u"遙か", To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"", u""), u"遙か");
  EXPECT_EQ(Convert(u"東京", To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"", u""), u"東京とうきょう");
}

TEST(KanaConverterTest, RequestedSystemShapesOnlyTheElementRomaji) {
  EXPECT_EQ(Convert(u"新聞", To::Romaji, Mode::Okurigana, RomajiSystem::Nippon), u"新聞(sinbun)");
  EXPECT_EQ(Convert(u"新聞", To::Romaji, Mode::Okurigana, RomajiSystem::Passport), u"新聞(shimbun)");
  EXPECT_EQ(Convert(u"新聞", To::Romaji, Mode::Plain, RomajiSystem::Nippon), u"shimbun");
}

TEST(KanaConverterTest, DisposeTwiceIsHarmlessAndLaterConversionsFail) {
  KanaConverter converter;
  EXPECT_EQ(converter.Convert(u"東京", To::Hiragana, Mode::Plain, RomajiSystem::Hepburn, u"(", u")").Get(),
            u"とうきょう");
  converter.Dispose();
  converter.Dispose();
  ConversionTask task = converter.Convert(u"東京", To::Hiragana, Mode::Plain, RomajiSystem::Hepburn, u"(", u")");
  EXPECT_FALSE(task.Succeeded());
  EXPECT_THROW(task.Get(), ObjectDisposedException);
}

TEST(KanaConverterTest, ConcurrentConversionsMatchSequentialOnes) {
  const std::vector<std::u16string> lines = {u"遙か彼方の夜風", u"親譲りの無鉄砲で小供の時から損ばかりしている。",
                                             u"取り出す書き換える", u"待って", u"東京\r大阪", u"一人二人"};
  constexpr int kConversions = 64;
  std::vector<std::u16string> sequential;
  for (int i = 0; i < kConversions; ++i) {
    sequential.push_back(Convert(lines[i % lines.size()], static_cast<To>(i % 3), static_cast<Mode>(i % 4)));
  }
  std::vector<ConversionTask> tasks;
  for (int i = 0; i < kConversions; ++i) {
    tasks.push_back(SharedConverter().Convert(lines[i % lines.size()], static_cast<To>(i % 3),
                                              static_cast<Mode>(i % 4), RomajiSystem::Hepburn, u"(", u")"));
  }
  for (int i = 0; i < kConversions; ++i) EXPECT_EQ(tasks[i].Get(), sequential[i]) << i;
}

TEST(ConversionTaskTest, WaitingFromInsideABusyPoolNeverDeadlocks) {
  // Every pool thread blocks on a task queued behind it; each waiter runs the
  // queued work itself.
  const unsigned count = 4 * std::max(2u, std::thread::hardware_concurrency());
  std::vector<ConversionTask> outer;
  for (unsigned i = 0; i < count; ++i) {
    outer.push_back(RunConversion([i] {
      ConversionTask inner = RunConversion([i] { return std::u16string(1, static_cast<char16_t>(u'a' + i % 26)); });
      return inner.Get() + u"!";
    }));
  }
  for (unsigned i = 0; i < count; ++i) {
    EXPECT_EQ(outer[i].Get(), std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"!");
  }
}

// How many times each thread ran one broadcast's work.
class BroadcastRecord {
 public:
  void Count() {
    std::lock_guard lock(mutex_);
    ++runs_[std::this_thread::get_id()];
  }
  std::map<std::thread::id, int> Runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::thread::id, int> runs_;
};

// Polls for at most half a minute.
template <typename Condition>
void WaitUntil(Condition condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Work handed to the pool for a caller that goes on meanwhile starts on a
// pool thread, waited for or not; a conversion's task waits for its waiter
// only when nothing else is queued.
TEST(ConversionTaskTest, WorkOnThePoolStartsWithoutAWaiter) {
  // Every pool thread started, then given time to fall asleep: none is
  // about to look at the queue anyway.
  RunOnEveryPoolThread([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<bool> ran{false};
  PoolTask task = RunOnPool([&] { ran = true; });
  WaitUntil([&] { return ran.load(); });
  EXPECT_TRUE(ran) << "no pool thread took the work";
  task.Wait();
  EXPECT_EQ(task.Error(), nullptr);
}

TEST(ConversionTaskTest, BroadcastRunsOnceOnEveryPoolThreadAndIgnoresFailures) {
  BroadcastRecord record;
  RunOnEveryPoolThread([&] {
    record.Count();
    throw std::runtime_error("a failure that the caller never sees");
  });
  std::map<std::thread::id, int> runs = record.Runs();
  EXPECT_EQ(runs.size(), UsableCores()) << "one pool thread per core the process may use";
  EXPECT_EQ(PoolThreads(), UsableCores());
  EXPECT_EQ(runs.count(std::this_thread::get_id()), 0u) << "the caller is not a pool thread";
  for (const auto& [thread, count] : runs) EXPECT_EQ(count, 1);
}

// Converters made on two threads at once warm the pool up at once: neither
// may hold some pool threads while the other holds the rest.
TEST(ConversionTaskTest, BroadcastsFromTwoThreadsAtOnceEachReachEveryPoolThread) {
  constexpr int kBroadcasters = 2;
  constexpr int kRepeats = 20;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    std::vector<BroadcastRecord> records(kBroadcasters);
    std::atomic<int> ready{0};
    std::vector<std::thread> broadcasters;
    for (int i = 0; i < kBroadcasters; ++i) {
      broadcasters.emplace_back([&records, &ready, i] {
        ++ready;
        WaitUntil([&] { return ready == kBroadcasters; });
        RunOnEveryPoolThread([&records, i] { records[i].Count(); });
      });
    }
    for (auto& thread : broadcasters) thread.join();
    for (const auto& record : records) {
      std::map<std::thread::id, int> runs = record.Runs();
      EXPECT_EQ(runs.size(), PoolThreads());
      for (const auto& [thread, count] : runs) EXPECT_EQ(count, 1);
    }
  }
}

// A pool thread would wait for itself among the others: it is told so
// instead of hanging, and the work runs nowhere.
TEST(ConversionTaskTest, ABroadcastFromAPoolThreadIsRefused) {
  BroadcastRecord record;
  std::atomic<int> started{0};
  std::vector<ConversionTask> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(RunConversion([&record, &started] {
      ++started;
      RunOnEveryPoolThread([&record] { record.Count(); });
      return std::u16string(u"done");
    }));
  }
  // Waiting before a pool thread took them would run the tasks here, where
  // a broadcast is allowed; left alone, pool threads take them.
  WaitUntil([&] { return started == 2; });
  ASSERT_EQ(started, 2) << "the pool took no task";
  for (auto& task : tasks) EXPECT_THROW(task.Get(), std::logic_error);
  EXPECT_TRUE(record.Runs().empty());
}

// Pins the calling thread to the first core it may use, then starts the
// pool from it; 0 when the pool made one thread, and it ran the work.
int OnePoolThreadOnOneCore() {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return 2;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &one);
    break;
  }
  // Before the pool's first use: its threads are made by this one.
  if (sched_setaffinity(0, sizeof one, &one) != 0) return 3;
  BroadcastRecord record;
  RunOnEveryPoolThread([&] { record.Count(); });
  return record.Runs().size() == 1 && PoolThreads() == 1 ? 0 : 1;
}

// The pool counts the cores as the server does, from the affinity: under
// taskset -c 0 one thread, not one per core of the machine. Shown in a fresh
// process, whose pool has not started yet.
TEST(ConversionTaskDeathTest, ThePoolHasOneThreadPerCoreOfTheAffinity) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(OnePoolThreadOnOneCore()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace furigana
