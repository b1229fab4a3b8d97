#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/mecab_ipadic_node.h"

namespace MeCab {
class Model;
class Tagger;
class Lattice;
}  // namespace MeCab

namespace furigana {

// Use of a tagger after Dispose.
class ObjectDisposedException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A MeCab tagger on the IPA dictionary with MeCab's default settings (best path
// only, theta 0.75, grouping up to 24). It keeps no state between analyses:
// every Parse works in a lattice that no other call uses at the same time (one
// per thread, kept for the thread's next analysis, since making a lattice costs
// a hundred times more than analysing a short line), so many threads may parse
// at once without a lock.
class MeCabIpaDicTagger {
 public:
  // Opens the dictionary from GetTrimedDicDir(dicDir); user dictionaries are
  // named relative to that folder. When MeCab cannot open the default folder's
  // files, they are extracted again once and opened once more. Throws
  // DictionaryException, leaving nothing open.
  static std::unique_ptr<MeCabIpaDicTagger> Create(const std::optional<std::string>& dicDir = std::nullopt,
                                                   const std::optional<std::vector<std::string>>& userDics = std::nullopt);

  ~MeCabIpaDicTagger();
  MeCabIpaDicTagger(const MeCabIpaDicTagger&) = delete;
  MeCabIpaDicTagger& operator=(const MeCabIpaDicTagger&) = delete;

  // How a line is cut into pieces for MeCab, in UTF-16 code units. Each piece
  // is analysed on its own; its morphemes within MarginUnits of its end, which
  // the cut may have changed, are left to the next piece, and that piece starts
  // at a morpheme boundary at least LeadUnits before them, so that it has
  // context of its own when it reaches them. Where the two analyses share a
  // boundary the first gives way to the second.
  struct PieceLimits {
    std::size_t Units;
    std::size_t MarginUnits;
    std::size_t LeadUnits;
  };
  static const PieceLimits kPieceLimits;

  // Takes the morphemes of one stretch of a line, in text order; it may move them away.
  using PieceConsumer = std::function<void(std::vector<MeCabIpaDicNode>& nodes)>;

  // A best-path morpheme as the walk finds it, without a node: where it lies
  // in the line, in code units, and its feature bytes (NUL-terminated UTF-8
  // in the dictionary, valid while the tagger is open).
  struct Morpheme {
    std::size_t Begin;
    std::size_t End;
    const char* Feature;
  };
  // Takes the morphemes of one stretch of a line, in text order; they are
  // valid until it returns.
  using MorphemeConsumer = std::function<void(std::span<const Morpheme> morphemes)>;

  // The best-path morphemes of the line in text order, without the sentence
  // begin and end nodes. Characters of the SPACE category are in no node.
  // MeCab reads the line without its variation selectors; each node's surface
  // holds the selectors that follow its characters in the line, and a run of
  // them with no character before it (at the line's start, or after a skipped
  // character) is a node of its own, with the feature 記号,一般,*,*,*,*,*.
  // So the surfaces joined give the line less its SPACE-category characters.
  std::vector<MeCabIpaDicNode> Parse(std::u16string_view line) const;

  // The morphemes that Parse returns, handed to take stretch by stretch as the
  // pieces of the line are analysed, so that the caller's memory need follow
  // only the piece. A line no longer than one piece is analysed whole and
  // handed over at once; a line of skipped characters only calls take never.
  // Cuts fall between morphemes, except inside a run that gives a piece no
  // morpheme boundary before its margin; never inside a surrogate pair, nor
  // between a character and its selectors unless they fill a whole piece.
  // Throws std::invalid_argument when limits leave a piece no room beside its
  // margin and lead; whatever take throws ends the walk.
  void ParseInPieces(std::u16string_view line, const PieceConsumer& take,
                     const PieceLimits& limits = kPieceLimits) const;

  // The same walk, the morphemes handed over as places in the line with their
  // feature bytes: for a caller that reads them once, while the line lives,
  // and needs no node of its own for each.
  void ParseMorphemesInPieces(std::u16string_view line, const MorphemeConsumer& take,
                              const PieceLimits& limits = kPieceLimits) const;

  // Releases the dictionary; a second call does nothing. Must not overlap a Parse.
  void Dispose();

  // The folder the dictionary was opened from.
  const std::string& DictionaryFolder() const noexcept { return folder_; }

  // The lattices lent to threads; internal, named here for the threads that hold them.
  struct LatticeRegistry;

 private:
  MeCabIpaDicTagger(std::string folder, MeCab::Model* model, MeCab::Tagger* tagger);

  MeCab::Lattice* ThreadLattice() const;

  std::string folder_;
  MeCab::Model* model_;
  MeCab::Tagger* tagger_;
  std::uint64_t id_;  // never reused, so a thread's cached lattice is never mistaken for another tagger's
  // The lattices lent to threads: each thread returns its own when it ends,
  // and Dispose deletes what is left before the model goes.
  std::shared_ptr<LatticeRegistry> lattices_;
};

}  // namespace furigana
