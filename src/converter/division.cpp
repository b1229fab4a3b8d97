#include "converter/division.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "analysis/unicode_text.h"
#include "converter/romaji_tables.h"
#include "converter/utilities.h"

namespace furigana {
namespace {

constexpr char16_t kSmallKe = u'ヶ';
constexpr char16_t kKe = u'ケ';

// A feature field decoded on the stack when it is as short as a reading
// nearly always is.
class DecodedField {
 public:
  explicit DecodedField(std::string_view bytes) {
    if (bytes.size() <= kStackUnits) {
      text_ = std::u16string_view(units_, DecodeUtf8Into(bytes, units_));
    } else {
      long_ = ToUtf16(bytes);
      text_ = long_;
    }
  }
  DecodedField(const DecodedField&) = delete;
  DecodedField& operator=(const DecodedField&) = delete;

  std::u16string_view Text() const noexcept { return text_; }

 private:
  static constexpr std::size_t kStackUnits = 128;
  char16_t units_[kStackUnits];
  std::u16string long_;
  std::u16string_view text_;
};

// Whether two fields hold the same bytes. A reading is some fifteen bytes:
// compared in place, eight at a time, rather than by a call whose branches
// on the length the processor keeps guessing wrong.
bool SameBytes(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= a.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// One code unit as a text, for as long as the expression that made it.
struct Unit {
  char16_t unit;
  operator std::u16string_view() const noexcept { return {&unit, 1}; }
};

Unit Katakana(char16_t c) { return {Utilities::ToRawKatakana(c)}; }

// A slice that stops at the end of the text instead of running past it.
std::u16string_view Slice(std::u16string_view text, std::size_t from, std::size_t length) {
  if (from >= text.size()) return {};
  return text.substr(from, length);
}

std::u16string_view DropFirst(std::u16string_view text) { return text.empty() ? text : text.substr(1); }
std::u16string_view DropLast(std::u16string_view text) {
  return text.empty() ? text : text.substr(0, text.size() - 1);
}

bool HoldsAnchor(std::u16string_view text) {
  for (char16_t c : text) {
    if (Division::IsAnchorKana(c)) return true;
  }
  return false;
}

// Where each kanji of the middle takes its share of the reading from: the
// place of the next anchor's katakana form in the reading, searched from the
// start. Nothing when some share would have a negative length (the anchor is
// missing from the reading, or first occurs at or before the previous one):
// the middle then cannot be split.
std::optional<std::vector<std::size_t>> AnchorPlaces(std::u16string_view middle, std::u16string_view reading) {
  std::u16string anchors;
  for (char16_t c : middle) {
    if (Division::IsAnchorKana(c)) anchors.push_back(c);
  }
  std::vector<std::size_t> places;
  long previous = -1;
  for (std::size_t i = 0; i < middle.size(); i += Utilities::CharacterLengthAt(middle, i)) {
    if (!Utilities::IsKanjiAt(middle, i) || places.size() >= anchors.size()) continue;
    std::size_t place = reading.find(Utilities::ToRawKatakana(anchors[places.size()]));
    if (place == std::u16string_view::npos || static_cast<long>(place) <= previous) return std::nullopt;
    places.push_back(place);
    previous = static_cast<long>(place);
  }
  return places;
}

// The units of the character at `at` together with the variation selectors
// after it, which belong to it: whatever element takes the character takes
// them, and they take no share of the reading. A run of selectors with no
// character before it counts as one character. Requires at < text.size().
std::size_t WithSelectorsLengthAt(std::u16string_view text, std::size_t at) {
  const std::size_t length = Utilities::CharacterLengthAt(text, at);
  const std::size_t next = at + length;
  // Nearly every character has none.
  if (next >= text.size() || !MayStartVariationSelector(text[next])) return length;
  return length + VariationSelectorsAt(text, next);
}

// The units of the text as the analysis read it, without its variation selectors.
std::size_t UnitsWithoutSelectors(std::u16string_view text) {
  // Through a lambda, which is inlined where a function pointer would be called for every unit.
  if (std::none_of(text.begin(), text.end(), [](char16_t unit) { return MayStartVariationSelector(unit); })) {
    return text.size();
  }
  std::size_t units = text.size();
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t selector = VariationSelectorLengthAt(text, i);
    units -= selector;
    i += selector ? selector : 1;
  }
  return units;
}

// Whether the surface holds a kanji of the supplementary planes. The dictionary
// puts those in no category of its own, so the analysis groups one with the
// characters of the same default category beside it: a protected space, an
// emoji, another such kanji.
bool HoldsSupplementaryKanji(std::u16string_view surface) {
  for (std::size_t i = 0, length; i < surface.size(); i += length) {
    length = Utilities::CharacterLengthAt(surface, i);
    if (length == 2 && Utilities::IsKanjiAt(surface, i)) return true;
  }
  return false;
}

// The split of a morpheme into its elements, written once for the two takers
// of elements: a division keeps them, an okurigana writer writes them as they
// come. The sink takes
//   Reserve(n)                                   room for n elements
//   Add(text, reading, pronunciation, kind)      an element
//   Add(text, reading, kind)                     an element pronounced as it is read
//   LastIsKanji(since)                           whether an element was added since `since`
//                                                elements and the last of them is PureKanji
//   ExtendLast(text)                             the last element's text goes on with text
//   Count()                                      elements added
// A reading view given to Add may lie in a temporary of the call; the others
// lie in the surface, the reading or the pronunciation given to Split.
template <class Sink>
class ElementSplit {
 public:
  explicit ElementSplit(Sink& sink) : sink_(sink) {}

  // Throws std::logic_error for an empty surface and std::out_of_range
  // (naming "type") for a kind outside TextType.
  void Split(std::u16string_view surface, std::u16string_view reading, std::u16string_view pronunciation,
             TextType type) {
    if (surface.empty()) throw std::logic_error("a division needs a morpheme with a non-empty surface");
    switch (type) {
      case TextType::PureKanji:
        if (reading.empty() && HoldsSupplementaryKanji(surface)) {
          AddUnknownKanjiRuns(surface);
          return;
        }
        sink_.Reserve(1);
        sink_.Add(surface, reading, pronunciation, TextType::PureKanji);
        return;
      case TextType::PureKana:
        sink_.Reserve(surface.size());
        AddPureKana(surface, pronunciation);
        return;
      case TextType::KanjiKanaMixed:
        sink_.Reserve(surface.size());
        AddOkuriganaSplit(surface, reading, pronunciation);
        return;
      case TextType::Others:
        sink_.Reserve(1);
        sink_.Add(surface, surface, pronunciation, TextType::Others);
        return;
    }
    throw std::out_of_range(
        "Specified argument was out of the range of valid values. (Parameter 'type') Actual value was " +
        std::to_string(static_cast<int>(type)) + ".");
  }

 private:
  void AddPureKana(std::u16string_view surface, std::u16string_view pronunciation) {
    // The pronunciation can be matched unit by unit only when it lines up
    // with the surface as the analysis read it, without selectors. A
    // surrogate pair stays whole, in its element and in its pronunciation.
    const bool pronunciationLinesUp =
        pronunciation.size() <= surface.size() && pronunciation.size() == UnitsWithoutSelectors(surface);
    for (std::size_t i = 0, p = 0, length; i < surface.size(); i += length) {
      // Selectors with no character before them have no sound of their own.
      const std::size_t spoken = VariationSelectorLengthAt(surface, i) ? 0 : Utilities::CharacterLengthAt(surface, i);
      length = WithSelectorsLengthAt(surface, i);
      const std::u16string_view piece = surface.substr(i, length);
      // A kana reads as its katakana twin; any other character stands for
      // itself, its selectors with it.
      const Unit shifted = Katakana(piece.front());
      const std::u16string_view katakana = Utilities::IsKana(piece.front()) ? std::u16string_view(shifted) : piece;
      if (pronunciationLinesUp) {
        sink_.Add(piece, katakana, pronunciation.substr(p, spoken), TextType::PureKana);
      } else {
        sink_.Add(piece, katakana, TextType::PureKana);
      }
      p += spoken;
    }
  }

  // A kanji morpheme that the dictionary lacks and that holds a kanji of the
  // supplementary planes: each run of kanji becomes a kanji element with an
  // empty reading, each run of other characters an element of its own.
  void AddUnknownKanjiRuns(std::u16string_view surface) {
    for (std::size_t i = 0; i < surface.size();) {
      const std::size_t start = i;
      const bool kanji = Utilities::IsKanjiAt(surface, i);
      while (i < surface.size() && Utilities::IsKanjiAt(surface, i) == kanji) {
        i += WithSelectorsLengthAt(surface, i);
      }
      const std::u16string_view run = surface.substr(start, i - start);
      if (kanji) {
        sink_.Add(run, u"", TextType::PureKanji);
      } else {
        sink_.Add(run, run, u"", TextType::Others);
      }
    }
  }

  void AddOkuriganaSplit(std::u16string_view surface, std::u16string_view reading, std::u16string_view pronunciation) {
    std::u16string_view s = surface, r = reading, p = pronunciation;

    // Selectors with no character before them stand for themselves and leave
    // the kana after them leading.
    if (const std::size_t lone = VariationSelectorsAt(s, 0)) {
      sink_.Add(s.substr(0, lone), s.substr(0, lone), TextType::Others);
      s = s.substr(lone);
    }

    // Leading kana keep their own sound and take their pronunciation from p.
    // Their selectors go with them and take nothing of r or p.
    while (!s.empty() && Utilities::IsKana(s.front())) {
      const std::size_t length = WithSelectorsLengthAt(s, 0);
      sink_.Add(s.substr(0, length), Katakana(s.front()), Slice(p, 0, 1), TextType::PureKana);
      s = s.substr(length);
      r = DropFirst(r);
      p = DropFirst(p);
    }

    // Trailing kana: set aside, in surface order, for after the middle. The
    // last character decides, whatever selectors follow it.
    std::size_t tailStart = s.size();
    for (;;) {
      const std::size_t character = tailStart - VariationSelectorsBefore(s, tailStart);
      if (character == 0 || !Utilities::IsKana(s[character - 1])) break;
      tailStart = character - 1;
      r = DropLast(r);
      p = DropLast(p);
    }
    std::u16string_view tail = s.substr(tailStart);
    s = s.substr(0, tailStart);

    if (!s.empty()) AddMiddle(s, r, p);

    for (std::size_t i = 0, length; i < tail.size(); i += length) {
      length = WithSelectorsLengthAt(tail, i);
      sink_.Add(tail.substr(i, length), Katakana(tail[i]), TextType::PureKana);
    }
  }

  void AddMiddle(std::u16string_view middle, std::u16string_view r, std::u16string_view p) {
    std::optional<std::vector<std::size_t>> places;
    if (HoldsAnchor(middle)) places = AnchorPlaces(middle, r);
    if (!places) {
      // No anchor to split at, or a reading that does not fit the anchors:
      // the whole middle shares the whole reading.
      sink_.Add(middle, r, p, TextType::PureKanji);
      return;
    }

    // Character by character: a surrogate pair is one kanji, or one
    // character of neither script, and never comes apart; selectors go with
    // the character before them.
    const std::size_t firstElement = sink_.Count();
    std::size_t placed = 0;
    std::size_t sliceStart = 0;  // one past the previous anchor's place
    for (std::size_t i = 0, length; i < middle.size(); i += length) {
      length = WithSelectorsLengthAt(middle, i);
      const std::u16string_view c = middle.substr(i, length);
      if (Utilities::IsKanjiAt(middle, i)) {
        std::size_t sliceLength =
            placed < places->size() ? (*places)[placed] - sliceStart : r.size() - std::min(sliceStart, r.size());
        sink_.Add(c, Slice(r, sliceStart, sliceLength), Slice(p, sliceStart, sliceLength), TextType::PureKanji);
        if (placed < places->size()) sliceStart = (*places)[placed++] + 1;
      } else if (Utilities::IsKana(c.front())) {
        sink_.Add(c, Katakana(c.front()), TextType::PureKana);
      } else if (sink_.LastIsKanji(firstElement)) {
        // An iteration mark, a digit or a dash belongs to the kanji before it.
        sink_.ExtendLast(c);
      } else {
        sink_.Add(c, c, TextType::Others);
      }
    }
  }

  Sink& sink_;
};

// Elements kept in a division.
class DivisionSink {
 public:
  DivisionSink(Division& division, RomajiSystem system) : division_(division), system_(system) {}

  void Reserve(std::size_t count) { division_.reserve(count); }
  void Add(std::u16string_view text, std::u16string_view reading, std::u16string_view pronunciation, TextType kind) {
    division_.emplace_back(text, reading, pronunciation, kind, system_);
  }
  void Add(std::u16string_view text, std::u16string_view reading, TextType kind) {
    division_.emplace_back(text, reading, kind, system_);
  }
  bool LastIsKanji(std::size_t since) const {
    return division_.size() > since && division_.back().Kind == TextType::PureKanji;
  }
  void ExtendLast(std::u16string_view text) { division_.back().Surface += text; }
  std::size_t Count() const { return division_.size(); }

 private:
  Division& division_;
  RomajiSystem system_;
};

// Elements written as the okurigana layout writes them, as they come: each
// element's text, and after a kanji element the opening delimiter, its
// reading in the script and the closing delimiter. A kanji element's reading
// waits until the next element or the end, since the split may still add to
// its text; it lies in the reading given to the split, which outlives that.
class OkuriganaWriter {
 public:
  OkuriganaWriter(std::u16string& out, RomajiSystem system, To to, std::u16string_view open,
                  std::u16string_view close)
      : out_(out),
        system_(system),
        systemHasTable_(RomajiTables::Find(system) != nullptr),
        to_(to),
        open_(open),
        close_(close) {}

  void Reserve(std::size_t) {}
  void Add(std::u16string_view text, std::u16string_view reading, std::u16string_view pronunciation, TextType kind) {
    CheckRomajiSystem(kind, !reading.empty() || !pronunciation.empty());
    Write(text, reading, kind);
  }
  void Add(std::u16string_view text, std::u16string_view reading, TextType kind) {
    CheckRomajiSystem(kind, !reading.empty());
    Write(text, reading, kind);
  }
  bool LastIsKanji(std::size_t since) const { return count_ > since && readingDue_; }
  // The last element's reading is still due, so its text goes on right here.
  void ExtendLast(std::u16string_view text) { out_ += text; }
  std::size_t Count() const { return count_; }

  // Writes the reading still due; the split has ended.
  void Finish() { WriteDueReading(); }

 private:
  // As an element made with the system would fail, so does the writer.
  void CheckRomajiSystem(TextType kind, bool hasSound) const {
    if (kind != TextType::Others && hasSound && !systemHasTable_) (void)RomajiTables::For(system_);
  }

  void Write(std::u16string_view text, std::u16string_view reading, TextType kind) {
    WriteDueReading();
    out_ += text;
    ++count_;
    readingDue_ = kind == TextType::PureKanji;
    if (readingDue_) dueReading_ = reading;
  }

  void WriteDueReading() {
    if (!readingDue_) return;
    out_ += open_;
    if (to_ == To::Hiragana) {
      Utilities::AppendRawHiragana(dueReading_, out_);
    } else {
      out_ += dueReading_;
    }
    out_ += close_;
    readingDue_ = false;
  }

  std::u16string& out_;
  RomajiSystem system_;
  bool systemHasTable_;
  To to_;
  std::u16string_view open_;
  std::u16string_view close_;
  std::size_t count_ = 0;
  bool readingDue_ = false;
  std::u16string_view dueReading_;
};

// The reading and pronunciation of a feature, decoded straight from the
// dictionary's bytes, and once when the word is pronounced as it is read.
class FeatureReading {
 public:
  explicit FeatureReading(const char* featureBytes)
      : fields_(featureBytes), reading_(fields_.Reading()) {
    if (!SameBytes(fields_.Pronunciation(), fields_.Reading())) pronunciation_.emplace(fields_.Pronunciation());
  }

  std::u16string_view Reading() const noexcept { return reading_.Text(); }
  std::u16string_view Pronunciation() const noexcept {
    return pronunciation_ ? pronunciation_->Text() : reading_.Text();
  }

 private:
  ReadingFieldBytes fields_;
  DecodedField reading_;
  std::optional<DecodedField> pronunciation_;
};

// Whether the okurigana layout writes the morpheme just as it stands: the
// elements of kana and of marks are their own characters, and only a kanji
// element is followed by a reading. Kana elements still fail, as they would
// be made, in a system without a romaji table; marks have no romaji to make.
bool WrittenAsItStands(std::u16string_view surface, TextType type, RomajiSystem system, To to) {
  if (surface.empty() || to == To::Romaji) return false;
  return type == TextType::Others || (type == TextType::PureKana && RomajiTables::Find(system) != nullptr);
}

}  // namespace

bool Division::IsAnchorKana(char16_t c) noexcept { return Utilities::IsKana(c) && c != kSmallKe && c != kKe; }

Division::Division(MeCabIpaDicNode& node, TextType type, RomajiSystem system, Arena* arena)
    : Division(node.Surface(), node.FeatureBytes(), type, system, arena) {}

Division::Division(std::u16string_view surface, const char* featureBytes, TextType type, RomajiSystem system,
                   Arena* arena)
    : std::vector<JapaneseElement, ArenaAllocator<JapaneseElement>>(ArenaAllocator<JapaneseElement>(arena)),
      featureBytes_(featureBytes) {
  const FeatureReading feature(featureBytes);
  AddElements(surface, feature.Reading(), feature.Pronunciation(), type, system);
}

Division::Division(std::u16string_view surface, std::u16string_view reading, std::u16string_view pronunciation,
                   TextType type, RomajiSystem system) {
  AddElements(surface, reading, pronunciation, type, system);
}

void Division::AppendOkurigana(std::u16string& out, std::u16string_view surface, const char* featureBytes,
                               TextType type, RomajiSystem system, To to, std::u16string_view open,
                               std::u16string_view close) {
  // Kana and marks are written as they stand, and their feature is not read at all.
  if (WrittenAsItStands(surface, type, system, to)) {
    out += surface;
    return;
  }
  const FeatureReading feature(featureBytes);
  AppendOkurigana(out, surface, feature.Reading(), feature.Pronunciation(), type, system, to, open, close);
}

void Division::AppendOkurigana(std::u16string& out, std::u16string_view surface, std::u16string_view reading,
                               std::u16string_view pronunciation, TextType type, RomajiSystem system, To to,
                               std::u16string_view open, std::u16string_view close) {
  if (WrittenAsItStands(surface, type, system, to)) {
    out += surface;
    return;
  }
  if (to == To::Romaji) throw std::invalid_argument("the okurigana writer writes kana readings, not romaji");
  OkuriganaWriter writer(out, system, to, open, close);
  ElementSplit<OkuriganaWriter>(writer).Split(surface, reading, pronunciation, type);
  writer.Finish();
}

std::u16string Division::PartOfSpeechField(std::size_t index) const {
  // Read as a node with the same feature reads it.
  return ToUtf16(FeatureFieldBytes(featureBytes_).At(index));
}

void Division::AddElements(std::u16string_view surface, std::u16string_view reading,
                           std::u16string_view pronunciation, TextType type, RomajiSystem system) {
  DivisionSink sink(*this, system);
  ElementSplit<DivisionSink>(sink).Split(surface, reading, pronunciation, type);
  EndsInSmallTsu = Utilities::EndsInSmallTsu(surface);
}

std::u16string Division::HiraReading() const {
  std::u16string reading;
  AppendHiraReading(reading);
  return reading;
}

void Division::AppendHiraReading(std::u16string& out) const {
  for (const auto& element : *this) element.AppendHiraganaReading(out);
}

}  // namespace furigana
