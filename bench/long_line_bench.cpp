// What a conversion costs per UTF-16 unit when its text comes as one long
// line, set beside the same cost for the novel line by line, measured side by
// side in one run.
//
//   long_line_bench            the novel line by line; the novel joined into
//                              one line; 4,000,000 × a on one line (the two
//                              ratios with their target); then runs of other
//                              character classes on one line
//   long_line_bench --sizes    the tagger alone on those texts in pieces of
//                              several sizes: how the piece size was chosen
//
// Every figure is the best of its rounds; the texts take turns within a
// round, so that noise from the rest of the machine falls on all of them alike.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/mecab_ipadic_tagger.h"
#include "analysis/unicode_text.h"
#include "converter/kana_converter.h"
#include "fresh_temporary_directory.h"

namespace {

using furigana::KanaConverter;
using furigana::MeCabIpaDicTagger;
using furigana::Mode;
using furigana::RomajiSystem;
using furigana::To;
using Clock = std::chrono::steady_clock;

constexpr const char* kCorpusPath = ZUVKY_TEST_DATA_DIR "/corpus/bocchan.txt";
constexpr std::size_t kLongRunUnits = 4000000;   // the line of a whose cost the target names
constexpr std::size_t kOtherRunUnits = 1000000;  // the other runs, reported without a target
constexpr std::size_t kSizeRunUnits = 200000;    // each text of --sizes
constexpr double kPerUnitTarget = 2.0;           // a long line ÷ the novel line by line, at most
constexpr int kRounds = 3;
constexpr int kSizeRounds = 5;
constexpr int kTrimThreshold = 256 << 20;  // as in converter_bench: heap trimming would be measured, not the code

std::size_t checksum = 0;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::u16string> CorpusLines() {
  std::ifstream in(kCorpusPath);
  if (!in) throw std::runtime_error(std::string("cannot read ") + kCorpusPath);
  std::vector<std::u16string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(furigana::ToUtf16(line));
  return lines;
}

std::u16string Joined(const std::vector<std::u16string>& lines) {
  std::u16string joined;
  for (const auto& line : lines) joined += line;
  return joined;
}

std::u16string Run(std::u16string_view character, std::size_t units) {
  std::u16string run;
  run.reserve(units);
  while (run.size() + character.size() <= units) run += character;
  return run;
}

// One text as a list of lines, each converted on its own.
struct Text {
  const char* name;
  std::vector<std::u16string> lines;
  std::size_t Units() const {
    std::size_t units = 0;
    for (const auto& line : lines) units += line.size();
    return units;
  }
};

// Work on one line of the text with the given index; returns a checksum.
using LineWork = std::function<std::size_t(std::size_t text, const std::u16string& line)>;

// Seconds per unit of each text, the best of the rounds, the texts taking turns.
std::vector<double> SecondsPerUnit(const std::vector<Text>& texts, int rounds, const LineWork& work) {
  std::vector<double> best(texts.size(), 1e300);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      Clock::time_point start = Clock::now();
      for (const auto& line : texts[i].lines) checksum += work(i, line);
      best[i] = std::min(best[i], SecondsSince(start) / static_cast<double>(texts[i].Units()));
    }
  }
  return best;
}

int RunTargets(const MeCabIpaDicTagger& tagger) {
  const std::vector<std::u16string> corpus = CorpusLines();
  const std::vector<Text> texts = {
      {"novel, line by line", corpus},
      {"novel joined into one line", {Joined(corpus)}},
      {"4,000,000 × a on one line", {Run(u"a", kLongRunUnits)}},
      {"1,000,000 units of katakana ア", {Run(u"ア", kOtherRunUnits)}},
      {"1,000,000 units of digits 1", {Run(u"1", kOtherRunUnits)}},
      {"1,000,000 units of 。", {Run(u"。", kOtherRunUnits)}},
      {"1,000,000 units of emoji 😀", {Run(u"😀", kOtherRunUnits)}},
      {"1,000,000 units of carriage returns", {Run(u"\r", kOtherRunUnits)}},
  };
  // The conversion that the service asks for, run in place as its task runs it.
  auto convert = [&tagger](std::size_t, const std::u16string& line) {
    return KanaConverter::ComposeOutput(tagger, line, To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"(",
                                        u")")
        .size();
  };
  convert(0, texts[0].lines[0]);
  const std::vector<double> perUnit = SecondsPerUnit(texts, kRounds, convert);

  std::printf("ComposeOutput (hiragana, okurigana) per UTF-16 unit, best of %d rounds taken in turns\n", kRounds);
  std::printf("   %-40s %10s %12s %10s\n", "text", "units", "ns a unit", "÷ novel");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::printf("   %-40s %10zu %12.1f %10.2f\n", texts[i].name, texts[i].Units(), perUnit[i] * 1e9,
                perUnit[i] / perUnit[0]);
  }
  bool met = true;
  for (std::size_t i : {1, 2}) {
    const double ratio = perUnit[i] / perUnit[0];
    met = met && ratio <= kPerUnitTarget;
    std::printf("%s ÷ novel line by line: %.2f; target <= %.1f: %s\n", texts[i].name, ratio, kPerUnitTarget,
                ratio <= kPerUnitTarget ? "met" : "MISSED");
  }
  std::printf("(checksum %zu)\n", checksum);
  return met ? 0 : 1;
}

// The tagger alone, texts of one character class and the novel joined, each
// in pieces of several sizes, beside the novel line by line in whole lines.
int RunSizes(const MeCabIpaDicTagger& tagger) {
  const std::vector<std::u16string> corpus = CorpusLines();
  std::u16string joined = Joined(corpus);
  joined.resize(std::min(joined.size(), kSizeRunUnits));
  // The first text, line by line in whole lines, is what each row divides by.
  const std::vector<Text> texts = {
      {"lines", corpus},
      {"novel", {joined}},
      {"a", {Run(u"a", kSizeRunUnits)}},
      {"ア", {Run(u"ア", kSizeRunUnits)}},
      {"1", {Run(u"1", kSizeRunUnits)}},
      {"。", {Run(u"。", kSizeRunUnits)}},
      {"😀", {Run(u"😀", kSizeRunUnits)}},
  };
  const MeCabIpaDicTagger::PieceLimits chosen = MeCabIpaDicTagger::kPieceLimits;
  std::printf("Parse per UTF-16 unit of each text on one line, in pieces of each size (margin %zu, lead %zu),\n"
              "÷ the novel line by line in whole lines; best of %d rounds, the texts taking turns\n",
              chosen.MarginUnits, chosen.LeadUnits, kSizeRounds);
  std::printf("   %8s %10s", "units", "lines ns");
  for (std::size_t i = 1; i < texts.size(); ++i) std::printf(" %8s", texts[i].name);
  std::printf("\n");
  for (std::size_t units : {128, 256, 384, 512, 768, 1024, 2048, 4096}) {
    MeCabIpaDicTagger::PieceLimits limits{units, chosen.MarginUnits, chosen.LeadUnits};
    // The novel's own lines are analysed whole, as MeCab alone would.
    auto pieces = [&](std::size_t text, const std::u16string& line) {
      std::size_t nodes = 0;
      tagger.ParseInPieces(
          line, [&](std::vector<furigana::MeCabIpaDicNode>& stretch) { nodes += stretch.size(); },
          text == 0 ? MeCabIpaDicTagger::PieceLimits{line.size() + 2, 0, 0} : limits);
      return nodes;
    };
    const std::vector<double> perUnit = SecondsPerUnit(texts, kSizeRounds, pieces);
    std::printf("   %8zu %10.1f", units, perUnit[0] * 1e9);
    for (std::size_t i = 1; i < texts.size(); ++i) std::printf(" %8.2f", perUnit[i] / perUnit[0]);
    std::printf("%s\n", units == chosen.Units ? "   <- chosen" : "");
  }
  std::printf("(checksum %zu)\n", checksum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool sizes = args.size() == 1 && args[0] == "--sizes";
  if (!args.empty() && !sizes) {
    std::fprintf(stderr, "usage: %s [--sizes]\n", argv[0]);
    return 2;
  }
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  try {
    furigana::bench::FreshTemporaryDirectory temporary("long-line-bench");
    // Made as the service makes it at its start: the dictionary extracted and
    // the pool's lattices ready, before anything is measured.
    const KanaConverter converter;
    std::unique_ptr<MeCabIpaDicTagger> tagger = MeCabIpaDicTagger::Create();
    return sizes ? RunSizes(*tagger) : RunTargets(*tagger);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "long_line_bench: %s\n", error.what());
    return 1;
  }
}
