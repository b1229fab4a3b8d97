// Cost of the kana conversions that every morpheme pays, against the cost of
// the analysis that produced the morphemes. Each element converts its reading
// to hiragana and its reading and pronunciation to romaji, whatever the output
// script, so this must stay small next to the MeCab parse.
//
// Prints: time(ToRawHiragana + 2 x ToRawRomaji per morpheme) / time(parse),
// for each system, measured side by side in one run. Target: <= 0.10 for
// Hepburn, the service's system.

#include <mecab.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "converter/utilities.h"

namespace {

using furigana::RomajiSystem;
using furigana::Utilities;
using Clock = std::chrono::steady_clock;

constexpr const char* kCorpusPath = ZUVKY_TEST_DATA_DIR "/corpus/bocchan.txt";
// -d names the dictionary directory and -r its resource file.
constexpr const char* kModelArguments = "-d " ZUVKY_IPADIC_DIR " -r " ZUVKY_IPADIC_DIR "/dicrc";
// The median is used instead of the best; parse and conversions alternate inside each round.
constexpr int kRounds = 7;                // median of these, interleaved
// Zero-based index into the comma-separated feature string.
constexpr std::size_t kReadingField = 7;  // katakana reading in the IPA dictionary's features

// Enough UTF-8 decoding for dictionary output, which is well-formed.
std::u16string Utf8ToUtf16(const std::string& bytes) {
  // bytes.size() units always suffice: each UTF-8 sequence yields at most as many UTF-16 units as
  // it has bytes.
  std::u16string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    // Length from the lead byte alone; continuation bytes and invalid leads are not checked.
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead's payload bits: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    // The bound stops at the end of the input if a sequence is cut short.
    for (int k = 1; k < length && i + k < bytes.size(); ++k) code = (code << 6) | (bytes[i + k] & 0x3F);
    // Above the BMP a surrogate pair is written: U+1F600 minus 0x10000 is 0xF600, giving 0xD800 +
    // 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return text;
}

// Skips index commas to reach the field; too few fields gives an empty string, and the last field
// runs to the end because substr clamps its length.
std::string FeatureField(const char* feature, std::size_t index) {
  std::string all(feature);
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    start = all.find(',', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  return all.substr(start, all.find(',', start) - start);
}

// Empty lines are dropped, so every parse has text to analyse.
std::vector<std::string> ReadLines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// For an odd count, the middle value; for an even count, the higher of the two middle values.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class Analyser {
 public:
  // If the model cannot be made, tagger and lattice stay null instead of being created from it;
  // Ready reports this.
  Analyser()
      : model_(MeCab::createModel(kModelArguments)),
        tagger_(model_ ? model_->createTagger() : nullptr),
        lattice_(model_ ? model_->createLattice() : nullptr) {}

  bool Ready() const { return model_ && tagger_ && lattice_; }

  // The one lattice is reused; its nodes hold this line's result until the next Parse.
  void Parse(const std::string& line) {
    lattice_->set_sentence(line.c_str());
    tagger_->parse(lattice_.get());
  }

  // Walks from the node after BOS up to EOS, one reading per morpheme.
  std::vector<std::u16string> Readings(const std::string& line) {
    Parse(line);
    std::vector<std::u16string> readings;
    for (const MeCab::Node* node = lattice_->bos_node()->next; node && node->stat != MECAB_EOS_NODE;
         node = node->next) {
      readings.push_back(Utf8ToUtf16(FeatureField(node->feature, kReadingField)));
    }
    return readings;
  }

 private:
  std::unique_ptr<MeCab::Model> model_;
  std::unique_ptr<MeCab::Tagger> tagger_;
  std::unique_ptr<MeCab::Lattice> lattice_;
};

double TimeParse(Analyser& analyser, const std::vector<std::string>& lines) {
  const auto start = Clock::now();
  for (const std::string& line : lines) analyser.Parse(line);
  return Seconds(start);
}

// DoNotOptimize keeps the three results alive so the conversions cannot be removed as unused.
double TimeConversions(const std::vector<std::u16string>& readings, RomajiSystem system) {
  const auto start = Clock::now();
  for (const std::u16string& reading : readings) {
    std::u16string hiragana = Utilities::ToRawHiragana(reading);
    std::u16string romajiReading = Utilities::ToRawRomaji(reading, system);
    std::u16string romajiPronunciation = Utilities::ToRawRomaji(reading, system);
    benchmark::DoNotOptimize(hiragana.data());
    benchmark::DoNotOptimize(romajiReading.data());
    benchmark::DoNotOptimize(romajiPronunciation.data());
  }
  return Seconds(start);
}

}  // namespace

int main() {
  const std::vector<std::string> lines = ReadLines(kCorpusPath);
  Analyser analyser;
  // An unreadable corpus also shows up here, as an empty list of lines.
  if (lines.empty() || !analyser.Ready()) {
    std::fprintf(stderr, "cannot read %s or open the dictionary %s\n", kCorpusPath, ZUVKY_IPADIC_DIR);
    return 1;
  }
  // Readings are gathered once, untimed, so each round times only the conversions.
  std::vector<std::u16string> readings;
  for (const std::string& line : lines) {
    for (std::u16string& reading : analyser.Readings(line)) readings.push_back(std::move(reading));
  }

  struct Series {
    const char* name;
    RomajiSystem system;
    std::vector<double> seconds;
  };
  std::vector<Series> conversions = {
      {"Hepburn", RomajiSystem::Hepburn, {}},
      {"Nippon", RomajiSystem::Nippon, {}},
      {"Passport", RomajiSystem::Passport, {}},
  };
  std::vector<double> parseSeconds;

  TimeParse(analyser, lines);  // warm caches before the measured rounds
  // Parse and every system take turns within a round, so machine noise falls on all of them alike.
  for (int round = 0; round < kRounds; ++round) {
    parseSeconds.push_back(TimeParse(analyser, lines));
    for (Series& series : conversions) series.seconds.push_back(TimeConversions(readings, series.system));
  }

  const double parse = Median(parseSeconds);
  std::printf("%zu lines, %zu morphemes; median of %d interleaved rounds\n", lines.size(), readings.size(),
              kRounds);
  std::printf("libmecab parse: %8.2f ms\n", parse * 1e3);
  for (const Series& series : conversions) {
    const double seconds = Median(series.seconds);
    // The last figure is the conversion median over the parse median, the ratio the target of 0.10
    // applies to for Hepburn.
    std::printf("%-8s ToRawHiragana + 2 x ToRawRomaji: %8.2f ms  (%.1f ns/morpheme)  ratio to parse: %.3f\n",
                series.name, seconds * 1e3, seconds * 1e9 / static_cast<double>(readings.size()),
                seconds / parse);
  }
  return 0;
}
