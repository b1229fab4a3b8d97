#include "converter/division.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "analysis/unicode_text.h"
#include "converter/utilities.h"

namespace furigana {
namespace {

constexpr char16_t kSmallTsuHiragana = u'っ';
constexpr char16_t kSmallTsuKatakana = u'ッ';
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

}  // namespace

bool Division::IsAnchorKana(char16_t c) noexcept { return Utilities::IsKana(c) && c != kSmallKe && c != kKe; }

Division::Division(MeCabIpaDicNode& node, TextType type, RomajiSystem system, Arena* arena)
    : Division(node.Surface(), node.FeatureBytes(), type, system, arena) {}

Division::Division(std::u16string_view surface, const char* featureBytes, TextType type, RomajiSystem system,
                   Arena* arena)
    : std::vector<JapaneseElement, ArenaAllocator<JapaneseElement>>(ArenaAllocator<JapaneseElement>(arena)),
      featureBytes_(featureBytes) {
  // Decoded straight from the dictionary's bytes, and once when the word is
  // pronounced as it is read.
  const ReadingFieldBytes fields(featureBytes);
  const std::string_view readingBytes = fields.Reading();
  const std::string_view pronunciationBytes = fields.Pronunciation();
  const DecodedField reading(readingBytes);
  if (SameBytes(pronunciationBytes, readingBytes)) {
    AddElements(surface, reading.Text(), reading.Text(), type, system);
  } else {
    AddElements(surface, reading.Text(), DecodedField(pronunciationBytes).Text(), type, system);
  }
}

Division::Division(std::u16string_view surface, std::u16string_view reading, std::u16string_view pronunciation,
                   TextType type, RomajiSystem system) {
  AddElements(surface, reading, pronunciation, type, system);
}

std::u16string Division::PartOfSpeechField(std::size_t index) const {
  // Read as a node with the same feature reads it.
  return ToUtf16(FeatureFieldBytes(featureBytes_).At(index));
}

void Division::AddElements(std::u16string_view surface, std::u16string_view reading,
                           std::u16string_view pronunciation, TextType type, RomajiSystem system) {
  if (surface.empty()) throw std::logic_error("a division needs a morpheme with a non-empty surface");
  // The last character decides, whatever selectors follow it.
  const std::size_t last = surface.size() - VariationSelectorsBefore(surface, surface.size());
  EndsInSmallTsu = last > 0 && (surface[last - 1] == kSmallTsuHiragana || surface[last - 1] == kSmallTsuKatakana);

  switch (type) {
    case TextType::PureKanji:
      if (reading.empty() && HoldsSupplementaryKanji(surface)) {
        AddUnknownKanjiRuns(surface, system);
        return;
      }
      reserve(1);
      emplace_back(surface, reading, pronunciation, TextType::PureKanji, system);
      return;
    case TextType::PureKana:
      reserve(surface.size());
      AddPureKana(surface, pronunciation, system);
      return;
    case TextType::KanjiKanaMixed:
      reserve(surface.size());
      AddOkuriganaSplit(surface, reading, pronunciation, system);
      return;
    case TextType::Others:
      reserve(1);
      emplace_back(surface, surface, pronunciation, TextType::Others, system);
      return;
  }
  throw std::out_of_range("Specified argument was out of the range of valid values. (Parameter 'type') Actual value was " +
                          std::to_string(static_cast<int>(type)) + ".");
}

void Division::AddPureKana(std::u16string_view surface, std::u16string_view pronunciation, RomajiSystem system) {
  // The pronunciation can be matched unit by unit only when it lines up with
  // the surface as the analysis read it, without selectors. A surrogate pair
  // stays whole, in its element and in its pronunciation.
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
      emplace_back(piece, katakana, pronunciation.substr(p, spoken), TextType::PureKana, system);
    } else {
      emplace_back(piece, katakana, TextType::PureKana, system);
    }
    p += spoken;
  }
}

void Division::AddUnknownKanjiRuns(std::u16string_view surface, RomajiSystem system) {
  for (std::size_t i = 0; i < surface.size();) {
    const std::size_t start = i;
    const bool kanji = Utilities::IsKanjiAt(surface, i);
    while (i < surface.size() && Utilities::IsKanjiAt(surface, i) == kanji) {
      i += WithSelectorsLengthAt(surface, i);
    }
    const std::u16string_view run = surface.substr(start, i - start);
    if (kanji) {
      emplace_back(run, u"", TextType::PureKanji, system);
    } else {
      emplace_back(run, run, u"", TextType::Others, system);
    }
  }
}

void Division::AddOkuriganaSplit(std::u16string_view surface, std::u16string_view reading,
                                 std::u16string_view pronunciation, RomajiSystem system) {
  std::u16string_view s = surface, r = reading, p = pronunciation;

  // Selectors with no character before them stand for themselves and leave
  // the kana after them leading.
  if (const std::size_t lone = VariationSelectorsAt(s, 0)) {
    emplace_back(s.substr(0, lone), s.substr(0, lone), TextType::Others, system);
    s = s.substr(lone);
  }

  // Leading kana keep their own sound and take their pronunciation from p.
  // Their selectors go with them and take nothing of r or p.
  while (!s.empty() && Utilities::IsKana(s.front())) {
    const std::size_t length = WithSelectorsLengthAt(s, 0);
    emplace_back(s.substr(0, length), Katakana(s.front()), Slice(p, 0, 1), TextType::PureKana, system);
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

  if (!s.empty()) AddMiddle(s, r, p, system);

  for (std::size_t i = 0, length; i < tail.size(); i += length) {
    length = WithSelectorsLengthAt(tail, i);
    emplace_back(tail.substr(i, length), Katakana(tail[i]), TextType::PureKana, system);
  }
}

void Division::AddMiddle(std::u16string_view middle, std::u16string_view r, std::u16string_view p,
                         RomajiSystem system) {
  std::optional<std::vector<std::size_t>> places;
  if (HoldsAnchor(middle)) places = AnchorPlaces(middle, r);
  if (!places) {
    // No anchor to split at, or a reading that does not fit the anchors: the
    // whole middle shares the whole reading.
    emplace_back(middle, r, p, TextType::PureKanji, system);
    return;
  }

  // Character by character: a surrogate pair is one kanji, or one character
  // of neither script, and never comes apart; selectors go with the
  // character before them.
  const std::size_t firstElement = size();
  std::size_t placed = 0;
  std::size_t sliceStart = 0;  // one past the previous anchor's place
  for (std::size_t i = 0, length; i < middle.size(); i += length) {
    length = WithSelectorsLengthAt(middle, i);
    const std::u16string_view c = middle.substr(i, length);
    if (Utilities::IsKanjiAt(middle, i)) {
      std::size_t sliceLength =
          placed < places->size() ? (*places)[placed] - sliceStart : r.size() - std::min(sliceStart, r.size());
      emplace_back(c, Slice(r, sliceStart, sliceLength), Slice(p, sliceStart, sliceLength), TextType::PureKanji,
                   system);
      if (placed < places->size()) sliceStart = (*places)[placed++] + 1;
    } else if (Utilities::IsKana(c.front())) {
      emplace_back(c, Katakana(c.front()), TextType::PureKana, system);
    } else if (size() > firstElement && back().Kind == TextType::PureKanji) {
      // An iteration mark, a digit or a dash belongs to the kanji before it.
      back().Surface += c;
    } else {
      emplace_back(c, c, TextType::Others, system);
    }
  }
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
