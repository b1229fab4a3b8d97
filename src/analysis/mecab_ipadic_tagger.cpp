#include "analysis/mecab_ipadic_tagger.h"

#include <mecab.h>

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

}  // namespace

std::unique_ptr<MeCabIpaDicTagger> MeCabIpaDicTagger::Create(const std::optional<std::string>& dicDir,
                                                             const std::optional<std::vector<std::string>>& userDics) {
  std::string folder = GetTrimedDicDir(dicDir);
  std::string separator = folder.empty() || folder.back() == '/' ? "" : "/";

  // The configuration is taken from the folder itself (-r), so neither
  // /etc/mecabrc nor a user's ~/.mecabrc can change what is opened.
  std::vector<std::string> args = {"mecab", "-d", folder, "-r", folder + separator + kDictionaryConfigName};
  if (userDics && !userDics->empty()) {
    std::string joined;
    for (const auto& name : *userDics) {
      if (!joined.empty()) joined.push_back(',');
      joined += folder + separator + name;
    }
    args.push_back("-u");
    args.push_back(joined);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());

  MeCab::Model* model = MeCab::createModel(static_cast<int>(argv.size()), argv.data());
  if (!model) {
    const char* reason = MeCab::getLastError();
    throw DictionaryException("cannot open the dictionary in '" + folder + "': " + (reason ? reason : "unknown error"));
  }
  MeCab::Tagger* tagger = model->createTagger();
  if (!tagger) {
    delete model;
    throw DictionaryException("cannot create a tagger on the dictionary in '" + folder + "'");
  }
  return std::unique_ptr<MeCabIpaDicTagger>(new MeCabIpaDicTagger(std::move(folder), model, tagger));
}

MeCabIpaDicTagger::MeCabIpaDicTagger(std::string folder, MeCab::Model* model, MeCab::Tagger* tagger)
    : folder_(std::move(folder)), model_(model), tagger_(tagger) {}

MeCabIpaDicTagger::~MeCabIpaDicTagger() { Dispose(); }

void MeCabIpaDicTagger::Dispose() {
  delete tagger_;
  tagger_ = nullptr;
  delete model_;
  model_ = nullptr;
}

std::vector<MeCabIpaDicNode> MeCabIpaDicTagger::Parse(std::u16string_view line) const {
  if (!model_ || !tagger_) throw ObjectDisposedException("the MeCab tagger has been disposed");

  std::string sentence = ToUtf8(line);
  // One lattice per analysis: the tagger and the model are only read, so
  // concurrent calls never meet.
  std::unique_ptr<MeCab::Lattice, LatticeDeleter> lattice(model_->createLattice());
  if (!lattice) throw std::runtime_error("MeCab could not create a lattice");
  lattice->set_sentence(sentence.data(), sentence.size());
  if (!tagger_->parse(lattice.get())) {
    const char* what = lattice->what();
    throw std::runtime_error(std::string("MeCab could not analyse the line: ") + (what ? what : "unknown error"));
  }

  std::size_t count = 0;
  for (const MeCab::Node* node = lattice->bos_node(); node; node = node->next) count += !IsSentenceBoundary(node);
  std::vector<MeCabIpaDicNode> nodes;
  nodes.reserve(count);
  // Surfaces are cut from the caller's line rather than decoded again: a
  // cursor walks the sentence's bytes and the line's code units together.
  const char* bytes = sentence.data();
  std::size_t unit = 0;
  for (const MeCab::Node* node = lattice->bos_node(); node; node = node->next) {
    if (IsSentenceBoundary(node)) continue;
    unit += Utf16UnitsIn(bytes, node->surface);
    std::size_t length = Utf16UnitsIn(node->surface, node->surface + node->length);
    bytes = node->surface + node->length;
    nodes.emplace_back(std::u16string(line.substr(unit, length)), node->feature);
    unit += length;
  }
  return nodes;
}

}  // namespace furigana
