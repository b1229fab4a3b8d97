// What a conversion costs next to libmecab's own parse of the same text, one
// line at a time and on every core at once, measured side by side in one run.
// The stages of a conversion (our Parse, the divisions and output built in
// place, the task) are timed alongside, so a missed target can be placed.
//
//   converter_bench                      every line of the corpus, then a
//                                        short line over and over (4. below)
//   converter_bench --line TEXT [N]      one line parsed over and over, N
//                                        threads against one (default: all
//                                        cores); web_bench.py takes libmecab's
//                                        scaling from here
//   converter_bench --request [BODY]     only the novel as one request (3.
//                                        below), or the text of a JSON body
//                                        {"Text": ...} as one request, on
//                                        all cores and on one; web_bench.py
//                                        takes the one-core time from here
//   converter_bench --short-requests [N] the short line of 4. below N times
//                                        (default 1000) as the service takes
//                                        it, untimed, for callgrind:
//                                        HandleConvert alone, then with its
//                                        JSON body read and answer written;
//                                        --toggle-collect='*ShortLinesHandled*'
//                                        or '*ShortRequestsWhole*' counts one
//                                        loop, and its total ÷ N is a request
//   --default-malloc (first argument)    leave glibc's heap trimming as it is
//
// libmecab's parse allocates a lattice per line and frees it again, and a
// conversion allocates much besides. With glibc's default settings a free that
// leaves enough room at the top of a heap gives it back to the kernel (brk or
// madvise), and the next parse faults it in again; whether that happens
// depends on what else lies on the heap rather than on the code measured, and
// on a virtual machine it has cost twenty times the parse. So the trim
// threshold is fixed unless asked otherwise.
#include <malloc.h>
#include <mecab.h>
#include <sched.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analysis/mecab_ipadic_tagger.h"
#include "analysis/unicode_text.h"
#include "converter/kana_converter.h"
#include "fresh_temporary_directory.h"
#include "platform/allocator.h"
#include "service/core.h"
#include "service/json_reader.h"
#include "service/json_writer.h"

namespace {

namespace fs = std::filesystem;
using furigana::KanaConverter;
using furigana::MeCabIpaDicTagger;
using furigana::Mode;
using furigana::RomajiSystem;
using furigana::To;
using Clock = std::chrono::steady_clock;

constexpr const char* kCorpusPath = ZUVKY_TEST_DATA_DIR "/corpus/bocchan.txt";
constexpr const char* kInstalledDictionary = ZUVKY_IPADIC_DIR;
// What MeCab reads of a dictionary folder besides its dicrc.
constexpr const char* kDictionaryFiles[] = {"char.bin", "matrix.bin", "sys.dic", "unk.dic"};

constexpr int kOneByOneRounds = 7;                // alternated; best and median of each
constexpr int kScalingRounds = 5;                 // alternated; best of each
constexpr int kLineRounds = 3;                    // alternated; best of each, --line mode
constexpr int kLineParsesPerThread = 10000;       // a tenth of a second or more per thread
constexpr double kConvertOverParseTarget = 1.25;  // Convert().Get() / libmecab parse, at most
constexpr double kConvertOverParseAim = 1.15;     // and as low as it goes, this far
constexpr double kScalingShareTarget = 0.90;      // our scaling / libmecab's scaling, at least
constexpr int kRequestRounds = 5;                 // alternated; best of each, the novel as one request
constexpr double kRequestAllOverOneTarget = 0.25;  // the novel as one request, all cores ÷ one core, at most
constexpr int kShortLineCalls = 2000;             // per stage and round, a short line
constexpr int kShortLineRounds = 9;               // stages in turn; median and best of each
constexpr int kTrimThreshold = 256 << 20;         // bytes free at the heap's top before glibc returns them
// A line of lyrics as a short request brings it: what a conversion adds to
// libmecab's own parse of it is what many small requests pay for.
constexpr const char* kShortLine = "遙か彼方の夜風に吹かれて";
constexpr unsigned kShuffleSeed = 20240601;       // the same turns in every run

// A workload returns a checksum, so that none of its work can be optimised away.
using Workload = std::function<std::size_t()>;
// One step of the work on the line with this index.
using LineWork = std::function<std::size_t(std::size_t)>;

// Sums what every piece of work returned; printed at the end.
std::size_t checksum = 0;

// libmecab as a caller would use it without us: one model, one tagger, a
// lattice per parse, the best path walked once.
class LibMeCab {
 public:
  explicit LibMeCab(const std::string& folder)
      : model_(MeCab::createModel(("-d " + folder + " -r " + folder + "/dicrc").c_str())) {
    if (!model_) throw std::runtime_error("libmecab cannot open " + folder);
    tagger_.reset(model_->createTagger());
  }

  std::size_t Parse(const std::string& line) const {
    std::unique_ptr<MeCab::Lattice> lattice(model_->createLattice());
    lattice->set_sentence(line.data(), line.size());
    tagger_->parse(lattice.get());
    std::size_t walked = 0;
    for (const MeCab::Node* node = lattice->bos_node(); node; node = node->next) {
      walked += node->length + (node->feature[0] != '\0');
    }
    return walked;
  }

 private:
  std::unique_ptr<MeCab::Model> model_;
  std::unique_ptr<MeCab::Tagger> tagger_;
};

// The service's one call of the converter.
std::size_t ConvertAndWait(const KanaConverter& converter, const std::u16string& line) {
  return converter.Convert(line, To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"(", u")").Get().size();
}

std::size_t ComposeInPlace(const MeCabIpaDicTagger& tagger, const std::u16string& line) {
  return KanaConverter::ComposeOutput(tagger, line, To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"(", u")")
      .size();
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Threads that live as long as the benchmark, as a server's do: the tagger
// keeps a lattice for every thread that has parsed, so fresh threads for
// every measurement would measure lattices being made and grow memory.
class Crew {
 public:
  explicit Crew(unsigned size) : sums_(size), start_(size + 1), finish_(size + 1) {
    for (unsigned t = 0; t < size; ++t) threads_.emplace_back([this, t] { Serve(t); });
  }
  ~Crew() {
    work_ = nullptr;  // tells every thread to end
    start_.arrive_and_wait();
    for (auto& thread : threads_) thread.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  unsigned Size() const { return static_cast<unsigned>(threads_.size()); }

  // Wall seconds from the moment every thread may start `work` until the last
  // one has finished it.
  double WallSeconds(const Workload& work) {
    work_ = &work;
    start_.arrive_and_wait();
    Clock::time_point start = Clock::now();
    finish_.arrive_and_wait();
    double seconds = SecondsSince(start);
    for (std::size_t sum : sums_) checksum += sum;
    return seconds;
  }

 private:
  void Serve(unsigned t) {
    for (;;) {
      start_.arrive_and_wait();
      if (!work_) return;
      sums_[t] = (*work_)();
      finish_.arrive_and_wait();
    }
  }

  const Workload* work_ = nullptr;
  std::vector<std::size_t> sums_;
  std::barrier<> start_;
  std::barrier<> finish_;
  std::vector<std::thread> threads_;
};

double Best(std::vector<double> values) { return *std::min_element(values.begin(), values.end()); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Every stage opens the dictionary on its own, as libmecab's parse and the
// converter do. Two stages on one opening would find each other's pages in
// the caches and the TLB (the dictionary is some fifty megabytes), and the
// difference between them would measure that sharing instead of the step
// that one adds to the other: with Parse and ComposeOutput on one tagger,
// most of the "task hand-off" was the converter's own, colder opening.
struct StageTaggers {
  std::unique_ptr<MeCabIpaDicTagger> parse;
  std::unique_ptr<MeCabIpaDicTagger> compose;
};

// The stages of a conversion, each adding one step to the one before it.
struct Stage {
  const char* name;
  LineWork line;
};

constexpr std::size_t kLibMeCabStage = 0;
constexpr std::size_t kParseStage = 1;
constexpr std::size_t kComposeStage = 2;
constexpr std::size_t kConvertStage = 3;

std::vector<Stage> Stages(const std::vector<std::string>& utf8, const std::vector<std::u16string>& utf16,
                          const LibMeCab& mecab, const MeCabIpaDicTagger& parseTagger,
                          const MeCabIpaDicTagger& composeTagger, const KanaConverter& converter) {
  return {
      {"libmecab parse", [&](std::size_t i) { return mecab.Parse(utf8[i]); }},
      {"Parse (tagger)", [&](std::size_t i) { return parseTagger.Parse(utf16[i]).size(); }},
      {"ComposeOutput in place", [&](std::size_t i) { return ComposeInPlace(composeTagger, utf16[i]); }},
      {"Convert().Get()", [&](std::size_t i) { return ConvertAndWait(converter, utf16[i]); }},
  };
}

Workload Repeatedly(const LineWork& work, std::size_t lines) {
  return [&work, lines] {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < lines; ++i) sum += work(i);
    return sum;
  };
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  if (!first || !second || fs::file_size(a) != fs::file_size(b)) return false;
  return std::equal(std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(second));
}

// libmecab is opened on the folder that the converter extracted, once its
// files are known to be the installed dictionary's: two copies of one
// dictionary in memory would leave whichever parses second with a cold cache,
// and the stages take turns line by line.
std::string ReferenceDictionaryFolder(const std::string& extracted) {
  for (const char* name : kDictionaryFiles) {
    if (!SameBytes(fs::path(extracted) / name, fs::path(kInstalledDictionary) / name)) {
      std::printf("the extracted %s differs from %s's: libmecab reads the installed one\n", name,
                  kInstalledDictionary);
      return kInstalledDictionary;
    }
  }
  return extracted;
}

struct Corpus {
  std::vector<std::string> utf8;
  std::vector<std::u16string> utf16;
};

Corpus ReadCorpus() {
  std::ifstream in(kCorpusPath);
  if (!in) throw std::runtime_error(std::string("cannot read ") + kCorpusPath);
  Corpus corpus;
  for (std::string line; std::getline(in, line);) {
    corpus.utf16.push_back(furigana::ToUtf16(line));
    corpus.utf8.push_back(std::move(line));
  }
  return corpus;
}

// Seconds per stage per line per round. The stages take turns line by line,
// in an order shuffled afresh for every line, so that noise from the rest of
// the machine falls on all of them alike, and each is as often first on a
// line (cold caches) as it follows any other stage on the same line (warm).
using LineTimes = std::vector<std::vector<std::vector<double>>>;  // [stage][line][round]

LineTimes TimeLineByLine(const std::vector<Stage>& stages, std::size_t lines, int rounds) {
  LineTimes times(stages.size(), std::vector<std::vector<double>>(lines));
  std::vector<std::size_t> order(stages.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffler(kShuffleSeed);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t line = 0; line < lines; ++line) {
      std::shuffle(order.begin(), order.end(), shuffler);
      for (std::size_t stage : order) {
        Clock::time_point start = Clock::now();
        checksum += stages[stage].line(line);
        times[stage][line].push_back(SecondsSince(start));
      }
    }
  }
  return times;
}

// The corpus as a typical round would take it (the median of each line) and
// as the quietest one would (the best of each line).
struct CorpusSeconds {
  double median = 0;
  double best = 0;
};

CorpusSeconds SumOverLines(const std::vector<std::vector<double>>& perLine) {
  CorpusSeconds sum;
  for (const auto& rounds : perLine) {
    sum.median += Median(rounds);
    sum.best += Best(rounds);
  }
  return sum;
}

void ReportOneByOne(const std::vector<Stage>& stages, std::size_t lines) {
  // An untimed round first: the dictionary's pages, the lattices and the pool's threads.
  TimeLineByLine(stages, lines, 1);
  LineTimes times = TimeLineByLine(stages, lines, kOneByOneRounds);
  std::vector<CorpusSeconds> sums;
  for (const auto& perLine : times) sums.push_back(SumOverLines(perLine));

  const CorpusSeconds raw = sums[kLibMeCabStage];
  std::printf("\n1. One line at a time, %zu lines; stages alternated line by line, %d rounds; per stage the sum over\n"
              "   the lines of each line's median (and of each line's best)\n",
              lines, kOneByOneRounds);
  std::printf("   %-24s %10s %10s %12s\n", "stage", "median ms", "best ms", "÷ libmecab");
  for (std::size_t stage = 0; stage < stages.size(); ++stage) {
    std::printf("   %-24s %10.1f %10.1f %12.3f\n", stages[stage].name, sums[stage].median * 1e3,
                sums[stage].best * 1e3, sums[stage].median / raw.median);
  }

  const double medianRatio = sums[kConvertStage].median / raw.median;
  const double bestRatio = sums[kConvertStage].best / raw.best;
  std::printf("   Convert ÷ libmecab: %.3f (of the bests %.3f); target <= %.2f: %s; aim <= %.2f: %s\n", medianRatio,
              bestRatio, kConvertOverParseTarget, Verdict(medianRatio <= kConvertOverParseTarget), kConvertOverParseAim,
              Verdict(medianRatio <= kConvertOverParseAim));
  if (medianRatio <= kConvertOverParseAim) return;

  const double parse = sums[kParseStage].median;
  const double compose = sums[kComposeStage].median;
  const double convert = sums[kConvertStage].median;
  std::printf("   where the time goes, share of Convert: libmecab %.0f%%, Parse - libmecab %.0f%%,\n"
              "   divisions and output %.0f%%, task hand-off %.0f%% (%.1f us a line)\n",
              100 * raw.median / convert, 100 * (parse - raw.median) / convert, 100 * (compose - parse) / convert,
              100 * (convert - compose) / convert, (convert - compose) / lines * 1e6);
}

// Throughput of `threads` threads each doing the whole work over that of one
// thread doing it once, from the best round of each.
double ScalingOf(const std::vector<double>& single, const std::vector<double>& parallel, unsigned threads) {
  return threads * Best(single) / Best(parallel);
}

struct Scaling {
  std::vector<std::vector<double>> single;    // [stage][round]
  std::vector<std::vector<double>> parallel;  // [stage][round]
  double Of(std::size_t stage, unsigned threads) const { return ScalingOf(single[stage], parallel[stage], threads); }
};

// Each stage over `lines` lines on one thread, then on `threads` threads at
// once, stage after stage, round after round; an untimed round first.
Scaling MeasureScaling(const std::vector<Stage>& stages, std::size_t lines, unsigned threads, int rounds) {
  Crew one(1), all(threads);
  Scaling scaling{std::vector<std::vector<double>>(stages.size()), std::vector<std::vector<double>>(stages.size())};
  for (int round = -1; round < rounds; ++round) {
    for (std::size_t stage = 0; stage < stages.size(); ++stage) {
      Workload work = Repeatedly(stages[stage].line, lines);
      double single = one.WallSeconds(work);
      double parallel = all.WallSeconds(work);
      if (round < 0) continue;
      scaling.single[stage].push_back(single);
      scaling.parallel[stage].push_back(parallel);
    }
  }
  return scaling;
}

void ReportAllCores(const std::vector<Stage>& stages, std::size_t lines, unsigned threads) {
  Scaling scaling = MeasureScaling(stages, lines, threads, kScalingRounds);

  std::printf("\n2. All cores: %u threads each over the corpus ÷ 1 thread (throughput; best of %d alternated rounds)\n",
              threads, kScalingRounds);
  std::printf("   %-24s %10s %10s %10s\n", "stage", "1 thr ms", "N thr ms", "scaling");
  for (std::size_t stage = 0; stage < stages.size(); ++stage) {
    std::printf("   %-24s %10.1f %10.1f %10.2f\n", stages[stage].name, Best(scaling.single[stage]) * 1e3,
                Best(scaling.parallel[stage]) * 1e3, scaling.Of(stage, threads));
  }

  const double rawScaling = scaling.Of(kLibMeCabStage, threads);
  const double share = scaling.Of(kConvertStage, threads) / rawScaling;
  std::printf("   Convert scaling ÷ libmecab scaling: %.3f; target >= %.2f: %s\n", share, kScalingShareTarget,
              Verdict(share >= kScalingShareTarget));
  if (share >= kScalingShareTarget) return;

  std::printf("   where the scaling is lost (each ÷ libmecab's): Parse %.3f, ComposeOutput %.3f, Convert %.3f\n",
              scaling.Of(kParseStage, threads) / rawScaling, scaling.Of(kComposeStage, threads) / rawScaling, share);
}

// Every thread of the process, the pools' threads too, made to run on `cpus`
// only; threads that start later inherit the affinity of their creator.
void PinProcess(const cpu_set_t& cpus) {
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    const pid_t thread = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    sched_setaffinity(thread, sizeof cpus, &cpus);  // a thread that has just ended does not matter
  }
}

cpu_set_t OneCpuOf(const cpu_set_t& cpus) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    CPU_SET(cpu, &one);
    break;
  }
  return one;
}

struct RequestSeconds {
  int cores = 0;  // of the process, all of them
  std::vector<double> all;
  std::vector<double> one;
};

// One request's text through the service's handler, on all the process's
// cores and with every thread pinned to the first of them, alternated round
// by round after an untimed round on all cores; both must give the same answer.
RequestSeconds TimeRequest(const std::u16string& text, int rounds) {
  furigana::Input input;
  input.Text = text;
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0) throw std::runtime_error("cannot read the CPU affinity");
  const cpu_set_t one = OneCpuOf(all);
  const furigana::Output reference = furigana::HandleConvert(input);
  RequestSeconds seconds;
  seconds.cores = CPU_COUNT(&all);
  for (int round = 0; round < rounds; ++round) {
    for (bool pinned : {true, false}) {
      PinProcess(pinned ? one : all);
      Clock::time_point start = Clock::now();
      furigana::Output output = furigana::HandleConvert(input);
      (pinned ? seconds.one : seconds.all).push_back(SecondsSince(start));
      if (output.Text != reference.Text || output.Code != reference.Code) {
        PinProcess(all);
        throw std::runtime_error(pinned ? "the answer on one core differs" : "the answer on all cores differs");
      }
      checksum += output.Text->size();
    }
  }
  PinProcess(all);
  return seconds;
}

std::u16string WholeCorpus() {
  std::ifstream in(kCorpusPath, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + kCorpusPath);
  return furigana::ToUtf16(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

void ReportRequest() {
  const std::u16string novel = WholeCorpus();
  RequestSeconds seconds = TimeRequest(novel, kRequestRounds);
  const double ratio = Best(seconds.all) / Best(seconds.one);
  std::printf("\n3. The novel as one request (%zu units, its line breaks kept): HandleConvert on all %d cores ÷\n"
              "   on one core (every thread pinned); best of %d alternated rounds\n",
              novel.size(), seconds.cores, kRequestRounds);
  std::printf("   one core %.1f ms, all cores %.1f ms\n", Best(seconds.one) * 1e3, Best(seconds.all) * 1e3);
  std::printf("   all cores ÷ one core: %.3f; target <= %.2f: %s\n", ratio, kRequestAllOverOneTarget,
              Verdict(ratio <= kRequestAllOverOneTarget));
}

// The short line over and over on this thread, the stages of a conversion
// and the service's handler in turn, each a block of calls at a time.
void ReportShortLine(const KanaConverter& converter, const StageTaggers& taggers, const LibMeCab& mecab) {
  const std::vector<std::string> utf8(kShortLineCalls, kShortLine);
  const std::vector<std::u16string> utf16(kShortLineCalls, furigana::ToUtf16(kShortLine));
  std::vector<Stage> stages = Stages(utf8, utf16, mecab, *taggers.parse, *taggers.compose, converter);
  furigana::Input input;
  input.Text = utf16.front();
  const std::size_t handleStage = stages.size();
  stages.push_back({"HandleConvert", [&input](std::size_t) { return furigana::HandleConvert(input).Text->size(); }});

  std::vector<std::vector<double>> perCall(stages.size());  // [stage][round], seconds
  std::vector<std::size_t> order(stages.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffler(kShuffleSeed);
  for (int round = -1; round < kShortLineRounds; ++round) {  // an untimed round first
    std::shuffle(order.begin(), order.end(), shuffler);
    for (std::size_t stage : order) {
      const Clock::time_point start = Clock::now();
      checksum += Repeatedly(stages[stage].line, kShortLineCalls)();
      if (round >= 0) perCall[stage].push_back(SecondsSince(start) / kShortLineCalls);
    }
  }

  std::printf("\n4. A short line, %s, on one thread: %d calls a stage in turn, %d rounds; per call the\n"
              "   median round (and the best)\n",
              kShortLine, kShortLineCalls, kShortLineRounds);
  std::printf("   %-24s %10s %10s %12s\n", "stage", "median us", "best us", "÷ libmecab");
  const double raw = Median(perCall[kLibMeCabStage]);
  for (std::size_t stage = 0; stage < stages.size(); ++stage) {
    std::printf("   %-24s %10.2f %10.2f %12.3f\n", stages[stage].name, Median(perCall[stage]) * 1e6,
                Best(perCall[stage]) * 1e6, Median(perCall[stage]) / raw);
  }
  std::printf("   the short line's conversion (ComposeOutput) ÷ libmecab: %.3f (of the bests %.3f);\n"
              "   HandleConvert ÷ libmecab: %.3f\n",
              Median(perCall[kComposeStage]) / raw, Best(perCall[kComposeStage]) / Best(perCall[kLibMeCabStage]),
              Median(perCall[handleStage]) / raw);
}

// The short line through the service's handler, n times over, for an
// instruction count; never inlined, so that callgrind can count it alone.
[[gnu::noinline]] std::size_t ShortLinesHandled(int n) {
  furigana::Input input;
  input.Text = furigana::ToUtf16(kShortLine);
  std::size_t sum = 0;
  for (int i = 0; i < n; ++i) sum += furigana::HandleConvert(input).Text->size();
  return sum;
}

// The same with the body read as JSON and the answer written as JSON, as a
// request brings and takes them.
[[gnu::noinline]] std::size_t ShortRequestsWhole(int n) {
  const std::string body = std::string("{\"Text\":\"") + kShortLine + "\"}";
  std::size_t sum = 0;
  for (int i = 0; i < n; ++i) {
    furigana::InputJsonReader reader;
    reader.Write(body);
    const std::optional<furigana::Input> input = reader.Finish();
    std::string answer;
    furigana::WriteOutputJson(furigana::HandleConvert(*input), answer);
    sum += answer.size();
  }
  return sum;
}

int RunShortRequests(int n) {
  // A first request, outside the loops, opens the dictionary.
  furigana::Input first;
  first.Text = furigana::ToUtf16(kShortLine);
  checksum += furigana::HandleConvert(first).Text->size();
  checksum += ShortLinesHandled(n);
  checksum += ShortRequestsWhole(n);
  std::printf("%d short requests of %s, handled and whole (checksum %zu)\n", n, kShortLine, checksum);
  return 0;
}

// The text of a JSON body as one request, for web_bench.py: one round on
// each side, each figure on a line of its own.
int RunRequestBody(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  furigana::InputJsonReader reader;
  reader.Write(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  std::optional<furigana::Input> input = reader.Finish();
  if (!input || !input->Text) throw std::runtime_error(path + " holds no Text");
  RequestSeconds seconds = TimeRequest(*input->Text, 1);
  std::printf("request_units %zu\n", input->Text->size());
  std::printf("request_one_core_seconds %.3f\n", Best(seconds.one));
  std::printf("request_all_cores_seconds %.3f\n", Best(seconds.all));
  std::printf("(checksum %zu)\n", checksum);
  return 0;
}

int RunCorpus(const KanaConverter& converter, const StageTaggers& taggers, const LibMeCab& mecab,
              unsigned threads) {
  Corpus corpus = ReadCorpus();
  std::vector<Stage> stages = Stages(corpus.utf8, corpus.utf16, mecab, *taggers.parse, *taggers.compose, converter);
  std::printf("corpus %s: %zu lines; %u hardware threads\n", kCorpusPath, corpus.utf8.size(), threads);
  ReportOneByOne(stages, corpus.utf8.size());
  ReportAllCores(stages, corpus.utf8.size(), threads);
  ReportRequest();
  ReportShortLine(converter, taggers, mecab);
  std::printf("\n(checksum %zu)\n", checksum);
  return 0;
}

// One line parsed over and over, so that requests of the web benchmark can be
// set beside libmecab's own scaling on the same cores.
int RunLine(const KanaConverter& converter, const StageTaggers& taggers, const LibMeCab& mecab,
            const std::string& line, unsigned threads) {
  // Every index names the one line.
  const std::vector<std::string> utf8(kLineParsesPerThread, line);
  const std::vector<std::u16string> utf16(kLineParsesPerThread, furigana::ToUtf16(line));
  std::vector<Stage> stages = Stages(utf8, utf16, mecab, *taggers.parse, *taggers.compose, converter);
  Scaling scaling = MeasureScaling(stages, kLineParsesPerThread, threads, kLineRounds);

  std::printf("one line, %u threads ÷ 1 thread (throughput; best of %d rounds):\n", threads, kLineRounds);
  std::printf("libmecab_line_scaling %.3f\n", scaling.Of(kLibMeCabStage, threads));
  std::printf("convert_line_scaling %.3f\n", scaling.Of(kConvertStage, threads));
  std::printf("one thread, us a line: libmecab %.2f, Parse %.2f, ComposeOutput %.2f, Convert %.2f\n",
              Best(scaling.single[kLibMeCabStage]) / kLineParsesPerThread * 1e6,
              Best(scaling.single[kParseStage]) / kLineParsesPerThread * 1e6,
              Best(scaling.single[kComposeStage]) / kLineParsesPerThread * 1e6,
              Best(scaling.single[kConvertStage]) / kLineParsesPerThread * 1e6);
  std::printf("(checksum %zu)\n", checksum);
  return 0;
}

unsigned ThreadsFrom(const char* text) {
  unsigned threads = text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
  return threads ? threads : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool defaultMalloc = !args.empty() && args.front() == "--default-malloc";
  if (defaultMalloc) args.erase(args.begin());
  const bool lineMode = args.size() >= 2 && args[0] == "--line";
  const bool requestMode = (args.size() == 1 || args.size() == 2) && args[0] == "--request";
  const bool shortMode = (args.size() == 1 || args.size() == 2) && args[0] == "--short-requests";
  if (!args.empty() && !lineMode && !requestMode && !shortMode) {
    std::fprintf(stderr,
                 "usage: %s [--default-malloc] [--line TEXT [THREADS] | --request [BODY.json] | --short-requests [N]]\n",
                 argv[0]);
    return 2;
  }
  if (!defaultMalloc) mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  // A request is measured with the allocator as the service sets it up, before any thread starts.
  if (requestMode || shortMode) furigana::ConfigureAllocator();
  std::printf("heap trimming: %s\n", defaultMalloc ? "glibc's default" : "fixed threshold of 256 MiB");
  try {
    furigana::bench::FreshTemporaryDirectory temporary("converter-bench");
    if (shortMode) {
      constexpr int kDefaultShortRequests = 1000;
      return RunShortRequests(args.size() == 2 ? std::atoi(std::string(args[1]).c_str()) : kDefaultShortRequests);
    }
    // Made first: the constructor extracts the embedded dictionary.
    KanaConverter converter;
    // Taggers of their own on the folder the converter extracted, for the
    // stages that the converter does not expose.
    StageTaggers taggers{MeCabIpaDicTagger::Create(), MeCabIpaDicTagger::Create()};
    const std::string referenceFolder = ReferenceDictionaryFolder(taggers.parse->DictionaryFolder());
    LibMeCab mecab(referenceFolder);
    std::printf("libmecab on %s\n", referenceFolder.c_str());
    if (requestMode) {
      if (args.size() == 2) return RunRequestBody(std::string(args[1]));
      ReportRequest();
      return 0;
    }
    if (lineMode) {
      return RunLine(converter, taggers, mecab, std::string(args[1]),
                     ThreadsFrom(args.size() > 2 ? args[2].data() : nullptr));
    }
    return RunCorpus(converter, taggers, mecab, ThreadsFrom(nullptr));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "converter_bench: %s\n", error.what());
    return 1;
  }
}
