#include "converter/utilities.h"

#include <cstddef>

#include "analysis/unicode_text.h"
#include "converter/romaji_tables.h"

namespace furigana {
namespace {

// --- Romaji --------------------------------------------------------------

constexpr char16_t kLongVowelMark = u'ー';
constexpr char16_t kApostrophe = u'\'';
constexpr char16_t kSyllabicNHiragana = u'ん';
constexpr char16_t kSyllabicNKatakana = u'ン';

// A syllabic n before these takes an apostrophe, so that きんえん (kin'en)
// does not read as きねん. を, ゐ and ゑ are deliberately not among them.
constexpr std::u16string_view kKanaSeparatedFromN =
    u"あいうえおアイウエオぁぃぅぇぉァィゥェォやゆよヤユヨゃゅょャュョ";

// A small tsu before one of these doubles it (every lower-case ASCII letter
// except a, e and x).
constexpr std::u16string_view kDoublingLetters = u"bcdfghijklmnopqrstuvwyz";

// The small tsu spelt out when nothing follows that it could double.
constexpr std::u16string_view kSpeltSmallTsu = u"tsu";

// Before m, b and p the syllabic n is written m in Hepburn (shimbun).
constexpr std::u16string_view kLabials = u"mbp";

enum class LongVowelStyle { Kept, Circumflex, Macron };

struct LongVowel {
  char16_t vowel;
  char16_t circumflex;
  char16_t macron;
};

constexpr LongVowel kLongVowels[] = {
    {u'a', u'\u00E2', u'\u0101'},  // â ā
    {u'i', u'\u00EE', u'\u012B'},  // î ī
    {u'u', u'\u00FB', u'\u016B'},  // û ū
    {u'e', u'\u00EA', u'\u0113'},  // ê ē
    {u'o', u'\u00F4', u'\u014D'},  // ô ō
};

// What each system does around the table lookup.
struct RomajiRules {
  bool apostropheAfterN;  // before the lookup
  bool dropLongMarks;     // before the lookup
  bool hepburnSpelling;   // cc to tc, n to m before m, b, p
  LongVowelStyle longVowels;
};

constexpr RomajiRules RulesFor(RomajiSystem system) noexcept {
  switch (system) {
    case RomajiSystem::Nippon: return {true, false, false, LongVowelStyle::Circumflex};
    case RomajiSystem::Passport: return {false, true, true, LongVowelStyle::Kept};
    case RomajiSystem::Hepburn: return {true, false, true, LongVowelStyle::Macron};
  }
  return {false, false, false, LongVowelStyle::Kept};
}

constexpr bool Contains(std::u16string_view set, char16_t unit) noexcept {
  return set.find(unit) != std::u16string_view::npos;
}

constexpr bool IsSyllabicN(char16_t unit) noexcept {
  return unit == kSyllabicNHiragana || unit == kSyllabicNKatakana;
}

// Whether two adjacent units are ones that the Hepburn spelling rewrites.
constexpr bool FormsHepburnRewrite(char16_t previous, char16_t next) noexcept {
  return (previous == u'c' && next == u'c') || (previous == u'n' && Contains(kLabials, next));
}

// What the lookup left behind for the rewrites after it; a rewrite whose
// trigger never appeared is skipped.
struct LookupOutcome {
  std::size_t length = 0;
  bool keptSmallTsu = false;
  bool keptLongMark = false;
  bool joinedHepburnRewrite = false;  // a "cc" or n before m, b, p across two pieces
};

char16_t* Append(char16_t* out, std::u16string_view value) noexcept {
  for (char16_t unit : value) *out++ = unit;
  return out;
}

// Appends the pieces of the lookup's output and notes where two of them meet
// in a pair that the Hepburn spelling rewrites. No table value holds such a
// pair (checked with the tables), so the joins are the only places to look.
class RomajiWriter {
 public:
  explicit RomajiWriter(char16_t* out) noexcept : start_(out), out_(out) {}

  void Write(std::u16string_view piece) noexcept {
    if (out_ != start_) joinedHepburnRewrite_ |= FormsHepburnRewrite(out_[-1], piece.front());
    out_ = Append(out_, piece);
  }

  std::size_t Length() const noexcept { return static_cast<std::size_t>(out_ - start_); }
  bool JoinedHepburnRewrite() const noexcept { return joinedHepburnRewrite_; }

 private:
  char16_t* const start_;
  char16_t* out_;
  bool joinedHepburnRewrite_ = false;
};

// The kana rewrite and the greedy lookup in one walk. Passport's ー are
// skipped as if removed first, so the units around them can still form a
// pair. The apostrophe after a syllabic n is written straight after its
// romaji: no key starts with ん or holds an apostrophe (checked with the
// tables), so inserting it before the lookup would give the same text.
LookupOutcome LookUp(std::u16string_view text, const RomajiTable& table, const RomajiRules& rules,
                     char16_t* out) noexcept {
  const std::size_t size = text.size();
  const auto skipDropped = [&](std::size_t i) {
    if (rules.dropLongMarks) {
      while (i < size && text[i] == kLongVowelMark) ++i;
    }
    return i;
  };

  LookupOutcome outcome;
  RomajiWriter writer(out);
  std::size_t i = skipDropped(0);
  while (i < size) {
    const char16_t unit = text[i];
    const std::size_t next = skipDropped(i + 1);
    if (next < size) {
      if (const RomajiEntry* pair = table.Find(unit, text[next])) {
        writer.Write(pair->Value());
        i = skipDropped(next + 1);
        continue;
      }
    }
    if (const RomajiEntry* single = table.Find(unit)) {
      writer.Write(single->Value());
      if (IsSyllabicN(unit) && rules.apostropheAfterN && next < size &&
          Contains(kKanaSeparatedFromN, text[next])) {
        writer.Write({&kApostrophe, 1});
      }
    } else {
      writer.Write({&unit, 1});
      outcome.keptSmallTsu |= Utilities::IsSmallTsu(unit);
      outcome.keptLongMark |= unit == kLongVowelMark;
    }
    i = next;
  }
  outcome.length = writer.Length();
  outcome.joinedHepburnRewrite = writer.JoinedHepburnRewrite();
  return outcome;
}

// っ or ッ before a doubling letter becomes that letter (ma, っ, cha: maccha).
void DoubleConsonants(char16_t* romaji, std::size_t length) noexcept {
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (Utilities::IsSmallTsu(romaji[i]) && Contains(kDoublingLetters, romaji[i + 1])) {
      romaji[i] = romaji[i + 1];
      ++i;  // the letter is consumed with its small tsu
    }
  }
}

// "cc" to "tc" (matcha) and n to m before m, b and p (shimbun), in one pass.
// The two never touch the same units, and the n rule reads only the unit
// after each n, which neither rule changes; the small tsu still present here
// is neither an n nor a labial, so spelling it out later cannot change what
// the n rule sees. Pairs of c do not overlap: three c become "tcc".
void ApplyHepburnSpelling(char16_t* romaji, std::size_t length) noexcept {
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (romaji[i] == u'c' && romaji[i + 1] == u'c') {
      romaji[i] = u't';
      ++i;
    } else if (romaji[i] == u'n' && Contains(kLabials, romaji[i + 1])) {
      romaji[i] = u'm';
    }
  }
}

// Every small tsu left becomes "tsu". Works from the end so that it can grow
// the text in place; the buffer has room (RomajiTables::kMaxRomajiPerCodeUnit).
std::size_t SpellOutSmallTsu(char16_t* romaji, std::size_t length) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < length; ++i) count += Utilities::IsSmallTsu(romaji[i]) ? 1 : 0;
  if (count == 0) return length;

  const std::size_t grownLength = length + count * (kSpeltSmallTsu.size() - 1);
  std::size_t write = grownLength;
  for (std::size_t read = length; read-- > 0;) {
    if (Utilities::IsSmallTsu(romaji[read])) {
      write -= kSpeltSmallTsu.size();
      Append(romaji + write, kSpeltSmallTsu);
    } else {
      romaji[--write] = romaji[read];
    }
  }
  return grownLength;
}

// The marked form of a lower-case vowel, or 0 when the unit is none.
char16_t MarkedVowel(char16_t vowel, LongVowelStyle style) noexcept {
  for (const LongVowel& entry : kLongVowels) {
    if (entry.vowel == vowel) return style == LongVowelStyle::Circumflex ? entry.circumflex : entry.macron;
  }
  return 0;
}

// A lower-case vowel and the ー after it become one marked vowel. Each ー
// joins only the unit directly before it, so the vowels can go in one pass.
std::size_t JoinLongVowels(char16_t* romaji, std::size_t length, LongVowelStyle style) noexcept {
  std::size_t write = 0;
  for (std::size_t read = 0; read < length; ++read) {
    if (read + 1 < length && romaji[read + 1] == kLongVowelMark) {
      if (const char16_t marked = MarkedVowel(romaji[read], style)) {
        romaji[write++] = marked;
        ++read;
        continue;
      }
    }
    romaji[write++] = romaji[read];
  }
  return write;
}

// Writes the romaji of the text into a buffer of at least
// RomajiTables::kMaxRomajiPerCodeUnit units per code unit of the text.
std::size_t WriteRomaji(std::u16string_view text, const RomajiTable& table, const RomajiRules& rules,
                        char16_t* buffer) noexcept {
  const LookupOutcome outcome = LookUp(text, table, rules, buffer);
  std::size_t length = outcome.length;
  if (outcome.keptSmallTsu) DoubleConsonants(buffer, length);
  // Doubling copies a letter next to what stood before its small tsu, which
  // can form a new pair for the Hepburn spelling.
  if (rules.hepburnSpelling && (outcome.joinedHepburnRewrite || outcome.keptSmallTsu)) {
    ApplyHepburnSpelling(buffer, length);
  }
  if (outcome.keptSmallTsu) length = SpellOutSmallTsu(buffer, length);
  if (outcome.keptLongMark && rules.longVowels != LongVowelStyle::Kept) {
    length = JoinLongVowels(buffer, length, rules.longVowels);
  }
  return length;
}

// Readings are a few code units long; those are converted on the stack so
// that the result is the only allocation (none at all when it is short).
constexpr std::size_t kStackBufferUnits = 512;

}  // namespace

bool Utilities::HasKana(std::u16string_view text) noexcept {
  for (char16_t unit : text) {
    if (IsKana(unit)) return true;
  }
  return false;
}

bool Utilities::EndsInSmallTsu(std::u16string_view text) noexcept {
  const std::size_t last = text.size() - VariationSelectorsBefore(text, text.size());
  return last > 0 && IsSmallTsu(text[last - 1]);
}

std::u16string Utilities::ToRawHiragana(std::u16string_view text) {
  std::u16string hiragana;
  AppendRawHiragana(text, hiragana);
  return hiragana;
}

std::u16string Utilities::ToRawKatakana(std::u16string_view text) {
  std::u16string katakana;
  AppendRawKatakana(text, katakana);
  return katakana;
}

void Utilities::AppendShifted(std::u16string_view text, char16_t first, char16_t last, int offset,
                              std::u16string& out) {
  const std::size_t start = out.size();
  out += text;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (InRange(out[i], first, last)) out[i] = static_cast<char16_t>(out[i] + offset);
  }
}

void Utilities::AppendRawHiragana(std::u16string_view text, std::u16string& out) {
  AppendShifted(text, kShiftedKatakanaFirst, kShiftedKatakanaLast, -kKatakanaOffset, out);
}

void Utilities::AppendRawKatakana(std::u16string_view text, std::u16string& out) {
  AppendShifted(text, kShiftedHiraganaFirst, kShiftedHiraganaLast, kKatakanaOffset, out);
}

TextType Utilities::GetTextType(std::u16string_view text) noexcept {
  bool kanjiSeen = false;
  bool kanaSeen = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (IsKanji(unit)) {
      kanjiSeen = true;
    } else if (IsKana(unit)) {
      kanaSeen = true;
    } else if (IsSurrogatePairAt(text, i)) {
      kanjiSeen |= IsSupplementaryKanji(CombineSurrogates(unit, text[i + 1]));
      ++i;  // the low half is part of the same character
    }
    if (kanjiSeen && kanaSeen) return TextType::KanjiKanaMixed;
  }
  if (kanaSeen) return TextType::PureKana;
  if (kanjiSeen) return TextType::PureKanji;
  return TextType::Others;
}

std::u16string Utilities::ToRawRomaji(std::u16string_view text, RomajiSystem system) {
  if (text.empty()) return {};
  const RomajiTable& table = RomajiTables::For(system);
  const RomajiRules rules = RulesFor(system);
  const std::size_t capacity = text.size() * RomajiTables::kMaxRomajiPerCodeUnit;

  if (capacity <= kStackBufferUnits) {
    char16_t buffer[kStackBufferUnits];
    return std::u16string(buffer, WriteRomaji(text, table, rules, buffer));
  }
  std::u16string romaji(capacity, u'\0');
  romaji.resize(WriteRomaji(text, table, rules, romaji.data()));
  return romaji;
}

}  // namespace furigana
