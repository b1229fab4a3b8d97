#include "analysis/mecab_ipadic_tagger.h"

#include <mecab.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "analysis/dictionary_folder.h"
#include "analysis/unicode_text.h"
#include "platform/text.h"

namespace furigana {
namespace {

// MeCab marks the sentence begin and end nodes with these kinds.
bool IsSentenceBoundary(const MeCab::Node* node) {
  return node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE;
}

// UTF-16 code units that the UTF-8 bytes [from, to) encode. The sentence is our
// own encoding of the line and MeCab cuts it between characters, so every
// sequence is whole and well formed: a step a character, by its first byte.
std::size_t Utf16UnitsIn(const char* from, const char* to) {
  std::size_t units = 0;
  for (const char* p = from; p < to;) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      p += 1;
    } else if (b < 0xE0) {
      p += 2;
    } else if (b < 0xF0) {
      p += 3;
    } else {
      p += 4;
      ++units;  // a pair of surrogates
    }
    ++units;
  }
  return units;
}

struct LatticeDeleter {
  void operator()(MeCab::Lattice* lattice) const { delete lattice; }
};

bool IsSpaceCategory(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\v' || c == u' '; }

// Whether a cut at `at` would part a character from what belongs to it: the
// low half of its surrogate pair, or a variation selector. Requires 0 < at.
bool HoldsToWhatIsBefore(std::u16string_view line, std::size_t at) {
  return VariationSelectorLengthAt(line, at) > 0 || IsSurrogatePairAt(line, at - 1);
}

// Where the piece that starts at start ends: at most units further, before a
// character rather than between it and its low half or its selectors. A
// piece that is all one character and its selectors is cut among the
// selectors (those after the cut then have nothing before them to belong to,
// and come back as lone selectors), never inside a pair.
std::size_t PieceEnd(std::u16string_view line, std::size_t start, std::size_t units) {
  const std::size_t end = std::min(line.size(), start + units);
  if (end == line.size()) return end;
  std::size_t cut = end;
  while (cut > start && HoldsToWhatIsBefore(line, cut)) --cut;
  if (cut > start) return cut;
  return end > start + 1 && IsSurrogatePairAt(line, end - 1) ? end - 1 : end;
}

// A best-path morpheme, kept from one piece to the next when the lattice that
// made it has gone on to the next piece: its feature bytes live in the dictionary.
using Span = MeCabIpaDicTagger::Morpheme;

constexpr std::size_t kCacheLineBytes = 64;

// A morpheme's feature lies somewhere in a dictionary of some fifty megabytes,
// rarely in a cache, and is read for every morpheme when the line's divisions
// are built. Asking for it as the best path is walked lets the reads of all
// the line's features overlap instead of waiting one by one. A feature is
// some seventy bytes: the two lines from its start hold most of it.
void PrefetchFeature(const char* feature) {
  __builtin_prefetch(feature);
  __builtin_prefetch(feature + kCacheLineBytes);
}

// The feature of a run of variation selectors that has no character before it
// to belong to (at the start of the line, or after a skipped character): the
// one that the dictionary gives a selector read alone. Such a run is a
// morpheme of its own, so that it comes back in its place without ever
// reaching the analysis.
constexpr const char* kLoneSelectorsFeature = "記号,一般,*,*,*,*,*";

// Places the best path of the sentence, which is the piece line[begin, ...)
// without its variation selectors (and has no nodes when it is empty), into
// spans. A cursor walks the sentence's bytes and the piece's code units
// together: each morpheme takes the selectors after its characters, and a run
// of them before or after a skipped character is a morpheme of its own. Most
// pieces hold no selector; for those the cursor steps a morpheme at a time.
void PlaceNodes(const MeCab::Lattice* lattice, const std::string& sentence, std::u16string_view piece,
                bool withSelectors, std::size_t begin, std::vector<Span>& spans) {
  std::size_t unit = 0;  // in the piece
  // Moves the cursor over skipped characters, which lie between morphemes.
  const auto skip = [&](std::size_t units) {
    if (!withSelectors) {
      unit += units;
      return;
    }
    for (;; --units) {
      if (const std::size_t run = VariationSelectorsAt(piece, unit)) {
        spans.push_back({begin + unit, begin + unit + run, kLoneSelectorsFeature});
        unit += run;
      }
      if (units == 0) return;
      ++unit;
    }
  };
  // Moves the cursor over a morpheme's characters, each with its selectors.
  const auto take = [&](std::size_t units) {
    if (!withSelectors) {
      unit += units;
      return;
    }
    for (; units > 0; --units) {
      ++unit;
      unit += VariationSelectorsAt(piece, unit);
    }
  };
  const char* bytes = sentence.data();
  for (const MeCab::Node* node = lattice ? lattice->bos_node() : nullptr; node; node = node->next) {
    if (IsSentenceBoundary(node)) continue;
    skip(Utf16UnitsIn(bytes, node->surface));
    const std::size_t first = unit;
    take(Utf16UnitsIn(node->surface, node->surface + node->length));
    bytes = node->surface + node->length;
    PrefetchFeature(node->feature);
    spans.push_back({begin + first, begin + unit, node->feature});
  }
  skip(Utf16UnitsIn(bytes, sentence.data() + sentence.size()));
}

// Analyses line[begin, end) without its variation selectors and puts its best
// path into spans, placed in the line, each morpheme with the selectors after
// its characters. The sentence buffer is the caller's, so that its memory is
// kept from one piece to the next.
void AnalysePiece(MeCab::Tagger& tagger, MeCab::Lattice& lattice, std::u16string_view line, std::size_t begin,
                  std::size_t end, std::string& sentence, std::vector<Span>& spans) {
  const std::u16string_view piece = line.substr(begin, end - begin);
  sentence.clear();
  spans.clear();
  // Most lines hold no selector; a quick look for a unit that may start one
  // spares them the rest.
  // Through a lambda, which is inlined where a function pointer would be called for every unit.
  std::size_t at =
      std::find_if(piece.begin(), piece.end(), [](char16_t unit) { return MayStartVariationSelector(unit); }) -
      piece.begin();
  const bool withSelectors = at < piece.size();
  std::size_t copied = 0;
  while (at < piece.size()) {
    const std::size_t selector = VariationSelectorLengthAt(piece, at);
    if (!selector) {
      ++at;
      continue;
    }
    AppendUtf16AsUtf8(piece.substr(copied, at - copied), sentence);
    at += selector;
    copied = at;
  }
  AppendUtf16AsUtf8(piece.substr(copied), sentence);

  // A piece of selectors alone leaves MeCab nothing to read.
  const MeCab::Lattice* parsed = nullptr;
  if (!sentence.empty()) {
    lattice.set_sentence(sentence.data(), sentence.size());
    if (!tagger.parse(&lattice)) {
      const char* what = lattice.what();
      throw std::runtime_error(std::string("MeCab could not analyse the line: ") + (what ? what : "unknown error"));
    }
    parsed = &lattice;
  }
  PlaceNodes(parsed, sentence, piece, withSelectors, begin, spans);
}

// The last place at or before limit, and not before start, where both
// analyses end a morpheme (start counts for the later one, which begins
// there). start itself is where an earlier morpheme ends, so there is always one.
std::size_t SharedBoundary(const std::vector<Span>& earlier, const std::vector<Span>& later, std::size_t start,
                           std::size_t limit) {
  std::size_t shared = start;
  auto next = later.begin();
  for (const Span& span : earlier) {
    if (span.End > limit) break;
    if (span.End <= start) continue;
    while (next != later.end() && next->End < span.End) ++next;
    if (next != later.end() && next->End == span.End) shared = span.End;
  }
  return shared;
}

// A lattice keeps the memory of its largest analysis, so a thread's own serves
// only pieces up to this size; a caller who asks for larger pieces gets one
// made for that line alone, where its cost is small beside the analysis.
constexpr std::size_t kMaxReusedLatticeUnits = 4 * 1024;

std::atomic<std::uint64_t> nextTaggerId{1};

// The buffers of a walk: the piece as MeCab reads it, and the morphemes of
// this piece and the one before.
struct WalkBuffers {
  std::string sentence;
  std::vector<Span> current;
  std::vector<Span> earlier;
};

// Buffers kept on a thread from one walk to the next, so that a line takes
// nothing from the heap for them once its thread has walked a line as long;
// what grew for pieces larger than the lattice's is let go. A walk begun
// inside another on the same thread (from its consumer) has its own.
class KeptWalkBuffers {
 public:
  KeptWalkBuffers() : buffers_(kept_.lent ? own_ : kept_.buffers) { kept_.lent = true; }
  ~KeptWalkBuffers() {
    if (&buffers_ != &kept_.buffers) return;
    if (buffers_.current.capacity() > kMaxReusedLatticeUnits || buffers_.earlier.capacity() > kMaxReusedLatticeUnits) {
      buffers_ = WalkBuffers();
    }
    kept_.lent = false;
  }
  KeptWalkBuffers(const KeptWalkBuffers&) = delete;
  KeptWalkBuffers& operator=(const KeptWalkBuffers&) = delete;

  WalkBuffers& Get() noexcept { return buffers_; }

 private:
  struct Kept {
    WalkBuffers buffers;
    bool lent = false;
  };
  static thread_local Kept kept_;
  WalkBuffers own_;
  WalkBuffers& buffers_;
};

thread_local KeptWalkBuffers::Kept KeptWalkBuffers::kept_;

}  // namespace

struct MeCabIpaDicTagger::LatticeRegistry {
  std::mutex mutex;  // taken when a thread makes or returns its lattice, and by Dispose
  std::unordered_set<MeCab::Lattice*> lent;

  void Add(MeCab::Lattice* lattice) {
    std::lock_guard lock(mutex);
    lent.insert(lattice);
  }
  // Deletes the lattice unless Dispose already has.
  void Return(MeCab::Lattice* lattice) {
    std::lock_guard lock(mutex);
    if (lent.erase(lattice)) delete lattice;
  }
  void DeleteAll() {
    std::lock_guard lock(mutex);
    for (MeCab::Lattice* lattice : lent) delete lattice;
    lent.clear();
  }
};

namespace {

// A thread's lattices, one per tagger it has used, returned when the thread ends.
class ThreadLattices {
 public:
  ~ThreadLattices() {
    for (auto& [id, entry] : entries_) {
      if (auto registry = entry.registry.lock()) registry->Return(entry.lattice);
    }
  }
  struct Entry {
    std::weak_ptr<MeCabIpaDicTagger::LatticeRegistry> registry;
    MeCab::Lattice* lattice = nullptr;
  };
  Entry& For(std::uint64_t taggerId) { return entries_[taggerId]; }

 private:
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace

// MeCab reads a run of one character class again from every position inside
// it, so a piece of n units of such a run costs it n²: per unit, its cost
// grows with the piece. Every cut costs the margin and lead analysed twice,
// so per unit of ordinary text that cost falls as the piece grows. Measured
// side by side (`long_line_bench --sizes`: the tagger alone, each text on one
// line ÷ the novel line by line), runs of a, digits and 。 cost MeCab about
// 1.2 to 1.5 times ordinary text per unit in pieces of 384 units, 1.5 to 2.3
// times at 768, 2 to 4.5 times at 1024, and from there they climb with the
// piece. Ordinary paragraphs pay for cuts instead: at 384 units the novel's
// own paragraphs (up to 2,138 units) are analysed 13% more, at 768 units 2%.
// 768 keeps the novel within a few percent of MeCab's own cost, and in a
// conversion, where building the divisions costs as much as the analysis,
// every run (katakana, the dearest, included) within twice the novel's cost
// per unit (`long_line_bench`).
// The margin covers the longest morpheme that a cut can shorten (a dictionary
// word of 26 characters; a group of 25 like characters, 50 units when they
// lie outside the Basic Multilingual Plane). A piece that starts at a
// boundary reads its first words as if a sentence began there; after 32
// units, some twenty morphemes of ordinary text, that has died away (on the
// novel joined into one line, 8 units already leave no morpheme changed).
const MeCabIpaDicTagger::PieceLimits MeCabIpaDicTagger::kPieceLimits{768, 64, 32};

std::unique_ptr<MeCabIpaDicTagger> MeCabIpaDicTagger::Create(const std::optional<std::string>& dicDir,
                                                             const std::optional<std::vector<std::string>>& userDics) {
  // The folder's handle lives until the end of this call: MeCab opens, maps
  // and closes every file inside createModel and never looks a path up again,
  // so the path through the handle is needed only until then.
  furigana::DictionaryFolder folder = GetTrimedDicDir(dicDir);
  std::string reason;
  auto openModel = [&]() -> MeCab::Model* {
    std::string path = folder.OpenPath();
    std::string separator = path.empty() || path.back() == '/' ? "" : "/";
    // The configuration is taken from the folder itself (-r), so neither
    // /etc/mecabrc nor a user's ~/.mecabrc can change what is opened.
    std::vector<std::string> args = {"mecab", "-d", path, "-r", path + separator + kDictionaryConfigName};
    if (userDics && !userDics->empty()) {
      std::string joined;
      for (const auto& name : *userDics) {
        if (!joined.empty()) joined.push_back(',');
        joined += path + separator + name;
      }
      args.push_back("-u");
      args.push_back(joined);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    MeCab::Model* model = MeCab::createModel(static_cast<int>(argv.size()), argv.data());
    if (!model) {
      const char* error = MeCab::getLastError();
      reason = error && *error ? error : "unknown error";
      // MeCab names the file by the path it was given; a reader knows the folder by its own name.
      for (std::size_t at = reason.find(path); at != std::string::npos; at = reason.find(path, at)) {
        reason.replace(at, path.size(), folder.Path());
        at += folder.Path().size();
      }
    }
    return model;
  };

  MeCab::Model* model = openModel();
  if (!model) {
    bool extracted = false;
    try {
      extracted = folder.ExtractAgainAfterFailedOpen(reason);
    } catch (const DictionaryException& e) {
      throw DictionaryException("cannot open the dictionary in '" + folder.Path() + "': " + reason +
                                "; extracting it again failed: " + e.what());
    }
    // Once: a second failure on freshly extracted files is not the files' fault.
    if (extracted) model = openModel();
  }
  if (!model) throw DictionaryException("cannot open the dictionary in '" + folder.Path() + "': " + reason);
  MeCab::Tagger* tagger = model->createTagger();
  if (!tagger) {
    delete model;
    throw DictionaryException("cannot create a tagger on the dictionary in '" + folder.Path() + "'");
  }
  return std::unique_ptr<MeCabIpaDicTagger>(new MeCabIpaDicTagger(folder.Path(), model, tagger));
}

MeCabIpaDicTagger::MeCabIpaDicTagger(std::string folder, MeCab::Model* model, MeCab::Tagger* tagger)
    : folder_(std::move(folder)),
      model_(model),
      tagger_(tagger),
      id_(nextTaggerId.fetch_add(1)),
      lattices_(std::make_shared<LatticeRegistry>()) {}

MeCabIpaDicTagger::~MeCabIpaDicTagger() { Dispose(); }

void MeCabIpaDicTagger::Dispose() {
  lattices_->DeleteAll();
  delete tagger_;
  tagger_ = nullptr;
  delete model_;
  model_ = nullptr;
}

MeCab::Lattice* MeCabIpaDicTagger::ThreadLattice() const {
  thread_local ThreadLattices threadLattices;
  ThreadLattices::Entry& entry = threadLattices.For(id_);
  if (!entry.lattice) {
    entry.lattice = model_->createLattice();
    if (!entry.lattice) throw std::runtime_error("MeCab could not create a lattice");
    entry.registry = lattices_;
    lattices_->Add(entry.lattice);
  }
  return entry.lattice;
}

std::vector<MeCabIpaDicNode> MeCabIpaDicTagger::Parse(std::u16string_view line) const {
  std::vector<MeCabIpaDicNode> nodes;
  ParseInPieces(line, [&nodes](std::vector<MeCabIpaDicNode>& stretch) {
    // Most lines come in one stretch, taken as it is.
    if (nodes.empty()) {
      nodes.swap(stretch);
    } else {
      nodes.insert(nodes.end(), std::make_move_iterator(stretch.begin()), std::make_move_iterator(stretch.end()));
    }
  });
  return nodes;
}

void MeCabIpaDicTagger::ParseInPieces(std::u16string_view line, const PieceConsumer& take,
                                      const PieceLimits& limits) const {
  std::vector<MeCabIpaDicNode> nodes;
  ParseMorphemesInPieces(
      line,
      [&](std::span<const Morpheme> morphemes) {
        nodes.clear();
        nodes.reserve(morphemes.size());
        for (const Morpheme& morpheme : morphemes) {
          nodes.emplace_back(std::u16string(line.substr(morpheme.Begin, morpheme.End - morpheme.Begin)),
                             morpheme.Feature);
        }
        take(nodes);
      },
      limits);
}

void MeCabIpaDicTagger::ParseMorphemesInPieces(std::u16string_view line, const MorphemeConsumer& take,
                                               const PieceLimits& limits) const {
  if (!model_ || !tagger_) throw ObjectDisposedException("the MeCab tagger has been disposed");
  if (limits.Units < limits.MarginUnits + limits.LeadUnits + 2) {
    throw std::invalid_argument("a piece must be longer than its margin and lead by two code units at least");
  }
  // Nothing but skipped characters: no node, and no need to ask MeCab.
  if (std::all_of(line.begin(), line.end(), IsSpaceCategory)) return;

  const std::size_t pieceUnits = std::min(line.size(), limits.Units);
  std::unique_ptr<MeCab::Lattice, LatticeDeleter> ownLattice;
  MeCab::Lattice* lattice = nullptr;
  if (pieceUnits <= kMaxReusedLatticeUnits) {
    lattice = ThreadLattice();
  } else {
    ownLattice.reset(model_->createLattice());
    lattice = ownLattice.get();
    if (!lattice) throw std::runtime_error("MeCab could not create a lattice");
  }

  // Room for the largest piece at once: a piece has no more morphemes than
  // code units, and no more UTF-8 bytes than three a unit.
  KeptWalkBuffers kept;
  auto& [sentence, current, earlier] = kept.Get();
  sentence.reserve(3 * pieceUnits);
  current.reserve(pieceUnits);
  if (line.size() > limits.Units) earlier.reserve(pieceUnits);
  // Hands over the morphemes of spans that lie in [from, to). Spans follow
  // each other in the line, so those are one run of them.
  auto hand = [&](const std::vector<Span>& spans, std::size_t from, std::size_t to) {
    const auto first = std::find_if(spans.begin(), spans.end(), [from](const Span& span) { return span.Begin >= from; });
    const auto last = std::find_if(first, spans.end(), [to](const Span& span) { return span.End > to; });
    if (first != last) take(std::span<const Span>(first, last));
  };

  std::size_t start = 0;           // where the piece being analysed starts
  std::size_t handedTo = 0;        // every morpheme before this has been handed over
  std::size_t earlierTrusted = 0;  // the earlier piece's morphemes count up to here
  bool overlapping = false;        // whether earlier reaches into this piece
  for (;;) {
    const std::size_t end = PieceEnd(line, start, limits.Units);
    AnalysePiece(*tagger_, *lattice, line, start, end, sentence, current);
    if (overlapping) {
      std::size_t cut = SharedBoundary(earlier, current, start, earlierTrusted);
      hand(earlier, handedTo, cut);
      handedTo = cut;
    }
    if (end == line.size()) {
      hand(current, handedTo, end);
      return;
    }

    // The next piece starts at the last morpheme boundary that leaves it its
    // lead before the margin; without one, the cut falls at the last boundary
    // before the margin, and without that, at this piece's end, inside
    // whatever run covers it.
    const std::size_t trusted = end - limits.MarginUnits;
    std::size_t leadStart = 0, lastTrusted = 0;
    for (const Span& span : current) {
      if (span.End <= handedTo) continue;
      if (span.End > trusted) break;
      lastTrusted = span.End;
      if (span.End + limits.LeadUnits <= trusted) leadStart = span.End;
    }
    if (leadStart) {
      std::swap(earlier, current);
      earlierTrusted = trusted;
      start = leadStart;
      overlapping = true;
      continue;
    }
    const std::size_t cut = lastTrusted ? lastTrusted : end;
    hand(current, handedTo, cut);
    handedTo = start = cut;
    overlapping = false;
  }
}

}  // namespace furigana
