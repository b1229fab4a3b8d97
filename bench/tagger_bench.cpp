// Parse cost of the tagger next to libmecab called directly, and the cost of a
// first (extracting) and a warm start next to unzip of the same archive.
#include <mecab.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "analysis/embedded_archive.h"
#include "analysis/mecab_ipadic_tagger.h"
#include "analysis/unicode_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every line is kept, empty ones too, so both parsers get the same lines.
std::vector<std::string> CorpusLines() {
  std::ifstream in(ZUVKY_TEST_DATA_DIR "/corpus/bocchan.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

double Milliseconds(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  auto lines = CorpusLines();
  std::vector<std::u16string> lines16;
  for (const auto& line : lines) lines16.push_back(furigana::ToUtf16(line));

  // A per-process directory made TMPDIR, so the first Create below finds nothing from an earlier
  // run, and all of it is removed at the end.
  fs::path root = fs::temp_directory_path() / ("zuvky-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  setenv("TMPDIR", root.c_str(), 1);

  // The tagger made here is thrown away; only its start is timed, and the second Create finds the
  // dictionary it left.
  double firstStart = Milliseconds([] { furigana::MeCabIpaDicTagger::Create(); });
  std::unique_ptr<furigana::MeCabIpaDicTagger> tagger;
  double warmStart = Milliseconds([&] { tagger = furigana::MeCabIpaDicTagger::Create(); });

  // The embedded archive is written out so the system's unzip can be timed on the same bytes.
  fs::path zipPath = root / "IpaDic.zip";
  {
    auto bytes = furigana::EmbeddedDictionaryArchive();
    std::ofstream(zipPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
  }
  std::string unzipCommand = "unzip -o -q " + zipPath.string() + " -d " + (root / "unzipped").string();
  double unzip = Milliseconds([&] {
    if (std::system(unzipCommand.c_str()) != 0) std::fprintf(stderr, "unzip failed\n");
  });

  std::string folder = tagger->DictionaryFolder();
  // dicrc is appended with no separator, so the folder is taken to end with one.
  std::string args = "-d " + folder + " -r " + folder + "dicrc";
  MeCab::Model* model = MeCab::createModel(args.c_str());
  MeCab::Tagger* raw = model->createTagger();

  std::size_t sink = 0;
  // A direct caller at its best: one lattice, reused line after line.
  MeCab::Lattice* lattice = model->createLattice();
  auto rawParse = [&] {
    for (const auto& line : lines) {
      lattice->set_sentence(line.data(), line.size());
      raw->parse(lattice);
      // Node lengths, BOS and EOS included, go into sink so the loop's work is used.
      for (const MeCab::Node* node = lattice->bos_node(); node; node = node->next) sink += node->length;
    }
  };
  auto ourParse = [&] {
    for (const auto& line : lines16) sink += tagger->Parse(line).size();
  };

  constexpr int kRounds = 5;
  double bestRaw = 1e300, bestOurs = 1e300;
  // Best of five rounds, the two parsers taking turns.
  for (int round = 0; round < kRounds; ++round) {
    bestRaw = std::min(bestRaw, Milliseconds(rawParse));
    bestOurs = std::min(bestOurs, Milliseconds(ourParse));
  }

  std::printf("corpus: %zu lines\n", lines.size());
  std::printf("libmecab parse: %.1f ms   Parse: %.1f ms   ratio Parse/libmecab: %.3f (target <= 1.10)\n", bestRaw,
              bestOurs, bestOurs / bestRaw);
  std::printf("first start (extract + open): %.1f ms   warm start (tests + open): %.2f ms   unzip: %.1f ms\n",
              firstStart, warmStart, unzip);
  std::printf("(checksum %zu)\n", sink);

  // The lattice and tagger are freed before the model they came from, and all before the directory
  // is removed.
  delete lattice;
  delete raw;
  delete model;
  tagger.reset();
  fs::remove_all(root);
  return 0;
}
