#include "analysis/mecab_ipadic_tagger.h"

#include <mecab.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "analysis/dictionary_folder.h"
#include "analysis/unicode_text.h"

namespace furigana {
namespace {

// MeCab marks the sentence begin and end nodes with these kinds.
bool IsSentenceBoundary(const MeCab::Node* node) {
  return node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE;
}

// UTF-16 code units that the UTF-8 bytes [from, to) encode. The sentence is our
// own encoding of the line, so every sequence is well formed.
std::size_t Utf16UnitsIn(const char* from, const char* to) {
  std::size_t units = 0;
  for (const char* p = from; p < to; ++p) {
    auto b = static_cast<unsigned char>(*p);
    units += ((b & 0xC0) != 0x80) + (b >= 0xF0);
  }
  return units;
}

struct LatticeDeleter {
  void operator()(MeCab::Lattice* lattice) const { delete lattice; }
};

// MeCab refuses a sentence of about a megabyte ("too long sentence"), so a
// longer line is analysed in pieces of at most this many code units (at most
// three bytes each), cut where the analysis would start afresh anyway.
constexpr std::size_t kMaxPieceUnits = 64 * 1024;
// A piece cut at none of the boundaries below is cut at a character boundary;
// the search for a boundary looks back at most this far.
constexpr std::size_t kBoundarySearchUnits = 4 * 1024;

bool IsSpaceCategory(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\v' || c == u' '; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Where a word cannot go on: after a character that the dictionary skips, a
// carriage return, or a sentence or clause mark.
bool EndsAWord(char16_t c) {
  return IsSpaceCategory(c) || c == u'\r' || c == u'。' || c == u'、' || c == u'！' || c == u'？' || c == u'.';
}

std::size_t PieceLength(std::u16string_view rest) {
  if (rest.size() <= kMaxPieceUnits) return rest.size();
  for (std::size_t end = kMaxPieceUnits; end > kMaxPieceUnits - kBoundarySearchUnits; --end) {
    if (EndsAWord(rest[end - 1])) return end;
  }
  // Never between the two halves of a surrogate pair.
  return IsLowSurrogate(rest[kMaxPieceUnits]) ? kMaxPieceUnits - 1 : kMaxPieceUnits;
}

// A lattice keeps the memory of its largest analysis; one that a long line
// would grow is made for that line alone, where its cost is small beside the analysis.
constexpr std::size_t kMaxReusedLatticeUnits = 4 * 1024;

std::atomic<std::uint64_t> nextTaggerId{1};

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
  if (!model_ || !tagger_) throw ObjectDisposedException("the MeCab tagger has been disposed");

  std::vector<MeCabIpaDicNode> nodes;
  // Nothing but skipped characters: no node, and no need to ask MeCab.
  bool onlySpaces = true;
  for (char16_t c : line) onlySpaces = onlySpaces && IsSpaceCategory(c);
  if (onlySpaces) return nodes;

  std::unique_ptr<MeCab::Lattice, LatticeDeleter> ownLattice;
  MeCab::Lattice* lattice = nullptr;
  if (line.size() <= kMaxReusedLatticeUnits) {
    lattice = ThreadLattice();
  } else {
    ownLattice.reset(model_->createLattice());
    lattice = ownLattice.get();
    if (!lattice) throw std::runtime_error("MeCab could not create a lattice");
  }
  for (std::size_t start = 0; start < line.size();) {
    std::size_t length = PieceLength(line.substr(start));
    AnalysePiece(*lattice, line.substr(start, length), nodes);
    start += length;
  }
  return nodes;
}

void MeCabIpaDicTagger::AnalysePiece(MeCab::Lattice& lattice, std::u16string_view piece,
                                     std::vector<MeCabIpaDicNode>& nodes) const {
  std::string sentence = ToUtf8(piece);
  lattice.set_sentence(sentence.data(), sentence.size());
  if (!tagger_->parse(&lattice)) {
    const char* what = lattice.what();
    throw std::runtime_error(std::string("MeCab could not analyse the line: ") + (what ? what : "unknown error"));
  }

  std::size_t count = 0;
  for (const MeCab::Node* node = lattice.bos_node(); node; node = node->next) count += !IsSentenceBoundary(node);
  nodes.reserve(nodes.size() + count);
  // Surfaces are cut from the caller's line rather than decoded again: a
  // cursor walks the sentence's bytes and the line's code units together.
  const char* bytes = sentence.data();
  std::size_t unit = 0;
  for (const MeCab::Node* node = lattice.bos_node(); node; node = node->next) {
    if (IsSentenceBoundary(node)) continue;
    unit += Utf16UnitsIn(bytes, node->surface);
    std::size_t length = Utf16UnitsIn(node->surface, node->surface + node->length);
    bytes = node->surface + node->length;
    nodes.emplace_back(std::u16string(piece.substr(unit, length)), node->feature);
    unit += length;
  }
}

}  // namespace furigana
