/*
 * Builds one romaji lookup table per romanisation system at compile time, from shared rows that
 * give each key's value in every system. CountEntries walks the families to fix each table's size,
 * and BuildTable walks them again. For each row it makes an entry with MakeEntry, adds a katakana
 * twin through KatakanaTwin where the family asks for one, and fills the hash slots, direct index
 * and pair-end bits in BuiltTable::Add. Static assertions then check the sizes and the data
 * properties that the conversion relies on. The finished tables become RomajiTables' constant
 * members, and ThrowNoTable reports a system value that has none.
 */
#include "converter/romaji_tables.h"

#include <array>
#include <stdexcept>
#include <string>

namespace furigana {
namespace {

// A key with the value that each system gives it; an empty value means that
// the system's table lacks the key.
struct Row {
  // One or two UTF-16 code units; MakeEntry stops the build for any other length.
  std::u16string_view key;
  std::u16string_view nippon;
  std::u16string_view passport;
  std::u16string_view hepburn;
};

// An empty value makes ValueIn skip the row both when counting and when building, so the key is
// simply missing from that system's table.
constexpr std::u16string_view kAbsent{};

// The same value in all three systems.
constexpr Row Same(std::u16string_view key, std::u16string_view value) {
  return {key, value, value, value};
}

// A kana shared by all systems; Passport writes it as Hepburn does.
constexpr Row Kana(std::u16string_view key, std::u16string_view nippon, std::u16string_view hepburn) {
  // The Passport column copies the Hepburn argument, so the two differ only in rows built
  // otherwise.
  return {key, nippon, hepburn, hepburn};
}

// An extended combination, which Passport lacks and the other two may.
constexpr Row Extended(std::u16string_view key, std::u16string_view nippon, std::u16string_view hepburn) {
  // The Passport column is always kAbsent here, so these rows never reach the Passport table.
  return {key, nippon, kAbsent, hepburn};
}

// A family of rows; with katakana twins, every key (all hiragana) also stands
// in the tables raised by 0x60 per code unit, with the same values.
struct Family {
  std::span<const Row> rows;
  // When true, each present value yields two entries, and CountEntries counts it as 2 to match.
  bool katakanaTwins;
};

// No twins: these units lie outside ぁ to ゖ, where KatakanaTwin would throw.
constexpr Row kFullWidthDigits[] = {
    Same(u"０", u"0"), Same(u"１", u"1"), Same(u"２", u"2"), Same(u"３", u"3"), Same(u"４", u"4"),
    Same(u"５", u"5"), Same(u"６", u"6"), Same(u"７", u"7"), Same(u"８", u"8"), Same(u"９", u"9"),
};

// Many of these units (、 。 「 」 ・) fall in the direct range U+3000 to U+30FF but outside the
// twinned hiragana range, so the family has no twins.
constexpr Row kPunctuation[] = {
    Same(u"！", u"!"), Same(u"＃", u"#"), Same(u"＄", u"$"), Same(u"％", u"%"), Same(u"＆", u"&"),
    Same(u"（", u"("), Same(u"）", u")"), Same(u"＝", u"="), Same(u"～", u"~"), Same(u"｜", u"|"),
    Same(u"＠", u"@"), Same(u"＋", u"+"), Same(u"＊", u"*"), Same(u"；", u";"), Same(u"：", u":"),
    Same(u"＜", u"<"), Same(u"＞", u">"), Same(u"／", u"/"), Same(u"？", u"?"), Same(u"＿", u"_"),
    Same(u"｛", u"{"), Same(u"｝", u"}"), Same(u"＾", u"^"),
    Same(u"“", u"\""), Same(u"”", u"\""),
    Same(u"‘", u"`"),  Same(u"’", u"\""),  // the closing single quote is a double quote, as data
    Same(u"、", u","), Same(u"。", u"."),
    Same(u"・", u"\uFF65"),  // half-width katakana middle dot
    Same(u"「", u"\""), Same(u"」", u"\""),
    Same(u"￥", u"\\"),
};

// ゐ, ゑ and を differ by system: wi, we, wo in Nihon-shiki against i, e, o in Passport and Hepburn.
constexpr Row kBasicKana[] = {
    Kana(u"あ", u"a", u"a"),   Kana(u"い", u"i", u"i"),   Kana(u"う", u"u", u"u"),
    Kana(u"え", u"e", u"e"),   Kana(u"お", u"o", u"o"),
    Kana(u"か", u"ka", u"ka"), Kana(u"き", u"ki", u"ki"), Kana(u"く", u"ku", u"ku"),
    Kana(u"け", u"ke", u"ke"), Kana(u"こ", u"ko", u"ko"),
    Kana(u"さ", u"sa", u"sa"), Kana(u"し", u"si", u"shi"), Kana(u"す", u"su", u"su"),
    Kana(u"せ", u"se", u"se"), Kana(u"そ", u"so", u"so"),
    Kana(u"た", u"ta", u"ta"), Kana(u"ち", u"ti", u"chi"), Kana(u"つ", u"tu", u"tsu"),
    Kana(u"て", u"te", u"te"), Kana(u"と", u"to", u"to"),
    Kana(u"な", u"na", u"na"), Kana(u"に", u"ni", u"ni"), Kana(u"ぬ", u"nu", u"nu"),
    Kana(u"ね", u"ne", u"ne"), Kana(u"の", u"no", u"no"),
    Kana(u"は", u"ha", u"ha"), Kana(u"ひ", u"hi", u"hi"), Kana(u"ふ", u"hu", u"fu"),
    Kana(u"へ", u"he", u"he"), Kana(u"ほ", u"ho", u"ho"),
    Kana(u"ま", u"ma", u"ma"), Kana(u"み", u"mi", u"mi"), Kana(u"む", u"mu", u"mu"),
    Kana(u"め", u"me", u"me"), Kana(u"も", u"mo", u"mo"),
    Kana(u"や", u"ya", u"ya"), Kana(u"ゆ", u"yu", u"yu"), Kana(u"よ", u"yo", u"yo"),
    Kana(u"ら", u"ra", u"ra"), Kana(u"り", u"ri", u"ri"), Kana(u"る", u"ru", u"ru"),
    Kana(u"れ", u"re", u"re"), Kana(u"ろ", u"ro", u"ro"),
    Kana(u"わ", u"wa", u"wa"), Kana(u"ゐ", u"wi", u"i"),   Kana(u"ゑ", u"we", u"e"),
    Kana(u"を", u"wo", u"o"),
};

// Hepburn gives ぢ and じ the same ji; duplicates are checked on keys only, so shared values are
// allowed.
constexpr Row kVoicedKana[] = {
    Kana(u"が", u"ga", u"ga"), Kana(u"ぎ", u"gi", u"gi"), Kana(u"ぐ", u"gu", u"gu"),
    Kana(u"げ", u"ge", u"ge"), Kana(u"ご", u"go", u"go"),
    Kana(u"ざ", u"za", u"za"), Kana(u"じ", u"zi", u"ji"), Kana(u"ず", u"zu", u"zu"),
    Kana(u"ぜ", u"ze", u"ze"), Kana(u"ぞ", u"zo", u"zo"),
    Kana(u"だ", u"da", u"da"), Kana(u"ぢ", u"di", u"ji"), Kana(u"づ", u"du", u"zu"),
    Kana(u"で", u"de", u"de"), Kana(u"ど", u"do", u"do"),
    Kana(u"ば", u"ba", u"ba"), Kana(u"び", u"bi", u"bi"), Kana(u"ぶ", u"bu", u"bu"),
    Kana(u"べ", u"be", u"be"), Kana(u"ぼ", u"bo", u"bo"),
    Kana(u"ぱ", u"pa", u"pa"), Kana(u"ぴ", u"pi", u"pi"), Kana(u"ぷ", u"pu", u"pu"),
    Kana(u"ぺ", u"pe", u"pe"), Kana(u"ぽ", u"po", u"po"),
};

// Every key here is two units whose second unit is a small kana, which sets that unit's bit in
// pairEnds.
constexpr Row kContractedSyllables[] = {
    Kana(u"きゃ", u"kya", u"kya"), Kana(u"きゅ", u"kyu", u"kyu"), Kana(u"きょ", u"kyo", u"kyo"),
    Kana(u"しゃ", u"sya", u"sha"), Kana(u"しゅ", u"syu", u"shu"), Kana(u"しょ", u"syo", u"sho"),
    Kana(u"ちゃ", u"tya", u"cha"), Kana(u"ちゅ", u"tyu", u"chu"), Kana(u"ちょ", u"tyo", u"cho"),
    Kana(u"にゃ", u"nya", u"nya"), Kana(u"にゅ", u"nyu", u"nyu"), Kana(u"にょ", u"nyo", u"nyo"),
    Kana(u"ひゃ", u"hya", u"hya"), Kana(u"ひゅ", u"hyu", u"hyu"), Kana(u"ひょ", u"hyo", u"hyo"),
    Kana(u"みゃ", u"mya", u"mya"), Kana(u"みゅ", u"myu", u"myu"), Kana(u"みょ", u"myo", u"myo"),
    Kana(u"りゃ", u"rya", u"rya"), Kana(u"りゅ", u"ryu", u"ryu"), Kana(u"りょ", u"ryo", u"ryo"),
    Kana(u"ぎゃ", u"gya", u"gya"), Kana(u"ぎゅ", u"gyu", u"gyu"), Kana(u"ぎょ", u"gyo", u"gyo"),
    Kana(u"じゃ", u"zya", u"ja"),  Kana(u"じゅ", u"zyu", u"ju"),  Kana(u"じょ", u"zyo", u"jo"),
    Kana(u"ぢゃ", u"dya", u"ja"),  Kana(u"ぢゅ", u"dyu", u"ju"),  Kana(u"ぢょ", u"dyo", u"jo"),
    Kana(u"びゃ", u"bya", u"bya"), Kana(u"びゅ", u"byu", u"byu"), Kana(u"びょ", u"byo", u"byo"),
    Kana(u"ぴゃ", u"pya", u"pya"), Kana(u"ぴゅ", u"pyu", u"pyu"), Kana(u"ぴょ", u"pyo", u"pyo"),
    // Nihon-shiki keeps the old labialised syllables.
    {u"くゎ", u"kwa", kAbsent, kAbsent},
    {u"ぐゎ", u"gwa", kAbsent, kAbsent},
};

// Single small kana, used when no pair key matches them with the unit before.
constexpr Row kSmallKana[] = {
    Same(u"ぁ", u"a"),  Same(u"ぃ", u"i"),  Same(u"ぅ", u"u"),  Same(u"ぇ", u"e"), Same(u"ぉ", u"o"),
    Same(u"ゃ", u"ya"), Same(u"ゅ", u"yu"), Same(u"ょ", u"yo"), Same(u"ゎ", u"wa"),
};

// Small ka and ke exist only in katakana (ゕ and ゖ are no keys).
constexpr Row kSmallKatakanaOnly[] = {
    Same(u"ヵ", u"ka"),
    Same(u"ヶ", u"ke"),
};

// NoPairStartsWith later requires that no two-unit key begins with ん or ン, because the apostrophe
// rule depends on that.
constexpr Row kSyllabicN[] = {
    Same(u"ん", u"n"),
};

// U+3000 is kDirectFirst itself, so this key lands in direct[0].
constexpr Row kIdeographicSpace[] = {
    Same(u"\u3000", u" "),
};

// For example ふぁ gives hwa in Nihon-shiki, fa in Hepburn and no Passport entry; kAbsent in the
// middle argument removes a row from Nihon-shiki too.
constexpr Row kExtendedCombinations[] = {
    Extended(u"いぇ", u"ye", u"ye"),
    Extended(u"うぃ", kAbsent, u"wi"),   Extended(u"うぇ", kAbsent, u"we"),
    Extended(u"うぉ", kAbsent, u"wo"),
    Extended(u"きぇ", u"kye", u"kye"),
    Extended(u"くぁ", kAbsent, u"kwa"),  Extended(u"くぃ", u"kwi", u"kwi"),
    Extended(u"くぇ", u"kwe", u"kwe"),   Extended(u"くぉ", u"kwo", u"kwo"),
    Extended(u"ぐぁ", kAbsent, u"gwa"),  Extended(u"ぐぃ", u"gwi", u"gwi"),
    Extended(u"ぐぇ", u"gwe", u"gwe"),   Extended(u"ぐぉ", u"gwo", u"gwo"),
    Extended(u"しぇ", u"sye", u"she"),   Extended(u"じぇ", u"zye", u"je"),
    Extended(u"すぃ", u"swi", kAbsent),  Extended(u"ずぃ", u"zwi", kAbsent),
    Extended(u"ちぇ", u"tye", u"che"),
    Extended(u"つぁ", u"twa", u"tsa"),   Extended(u"つぃ", u"twi", u"tsi"),
    Extended(u"つぇ", u"twe", u"tse"),   Extended(u"つぉ", u"two", u"tso"),
    Extended(u"てぃ", kAbsent, u"ti"),   Extended(u"てゅ", kAbsent, u"tyu"),
    Extended(u"でぃ", kAbsent, u"di"),   Extended(u"でゅ", kAbsent, u"dyu"),
    Extended(u"とぅ", kAbsent, u"tu"),   Extended(u"どぅ", kAbsent, u"du"),
    Extended(u"にぇ", u"nye", u"nye"),   Extended(u"ひぇ", u"hye", u"hye"),
    Extended(u"ふぁ", u"hwa", u"fa"),    Extended(u"ふぃ", u"hwi", u"fi"),
    Extended(u"ふぇ", u"hwe", u"fe"),    Extended(u"ふぉ", u"hwo", u"fo"),
    Extended(u"ふゅ", u"hwyu", u"fyu"),  Extended(u"ふょ", u"hwyo", u"fyo"),
};

// The ヴ keys have no hiragana twin. Passport has ヴ alone, as b, so that ヴァ
// there reads ba.
constexpr Row kVuKeys[] = {
    {u"ヴ", kAbsent, u"b", u"vu"},
    Extended(u"ヴァ", kAbsent, u"va"), Extended(u"ヴィ", kAbsent, u"vi"),
    Extended(u"ヴェ", kAbsent, u"ve"), Extended(u"ヴォ", kAbsent, u"vo"),
    Extended(u"ヴュ", kAbsent, u"vyu"), Extended(u"ヴョ", kAbsent, u"vyo"),
};

// Order fixes entry positions: a twinned key's katakana entry comes right after its hiragana
// entry, and a key repeated in any two families throws in Add.
constexpr Family kFamilies[] = {
    {kFullWidthDigits, false},     {kPunctuation, false},     {kBasicKana, true},
    {kVoicedKana, true},           {kContractedSyllables, true}, {kSmallKana, true},
    {kSmallKatakanaOnly, false},   {kSyllabicN, true},        {kIdeographicSpace, false},
    {kExtendedCombinations, true}, {kVuKeys, false},
};

// Sizes the tables must come out with; a slip in the families above shows here
// at compile time.
constexpr std::size_t kNipponTableSize = 336;
// Each size is compared with the N that CountEntries derives, so editing rows means updating these
// three numbers.
constexpr std::size_t kPassportTableSize = 283;
constexpr std::size_t kHepburnTableSize = 357;

// Distance between a hiragana and its katakana twin.
constexpr char16_t kKatakanaOffset = 0x60;
// Only units in this inclusive range may be shifted by KatakanaTwin.
constexpr char16_t kFirstTwinnedHiragana = u'ぁ';  // U+3041
constexpr char16_t kLastTwinnedHiragana = u'ゖ';   // U+3096

// Any value outside the three enumerators yields kAbsent, so every row would be skipped.
constexpr std::u16string_view ValueIn(const Row& row, RomajiSystem system) {
  switch (system) {
    case RomajiSystem::Nippon: return row.nippon;
    case RomajiSystem::Passport: return row.passport;
    case RomajiSystem::Hepburn: return row.hepburn;
  }
  return kAbsent;
}

// Mirrors the loop in BuildTable exactly; for example the ん row, present in all three systems with
// twins, counts 2 in each.
constexpr std::size_t CountEntries(RomajiSystem system) {
  std::size_t count = 0;
  for (const Family& family : kFamilies) {
    for (const Row& row : family.rows) {
      if (!ValueIn(row, system).empty()) count += family.katakanaTwins ? 2 : 1;
    }
  }
  return count;
}

// Throwing here during constant evaluation stops the build: bad data never
// reaches a binary.
constexpr RomajiEntry MakeEntry(std::u16string_view key, std::u16string_view value) {
  // Key length 1 to 2 and value length 1 to 4; "hwyu" fills a value exactly.
  if (key.empty() || key.size() > RomajiEntry::kMaxKeyLength) throw std::logic_error("romaji key length");
  if (value.empty() || value.size() > RomajiEntry::kMaxValueLength) {
    throw std::logic_error("romaji value length");
  }
  // Zero-initialising leaves key[1] at 0 for a one-unit key, which matches the PackRomajiKey(unit,
  // 0) that RomajiTable::Find probes with.
  RomajiEntry entry{};
  for (std::size_t i = 0; i < key.size(); ++i) entry.key[i] = key[i];
  for (std::size_t i = 0; i < value.size(); ++i) entry.value[i] = value[i];
  // Both lengths were just checked to be at most 2 and 4, so the narrowing keeps them.
  entry.keyLength = static_cast<std::uint8_t>(key.size());
  entry.valueLength = static_cast<std::uint8_t>(value.size());
  return entry;
}

// Shifts only the first keyLength units, so a one-unit key's trailing 0 stays 0; きゃ (U+304D
// U+3083) becomes キャ (U+30AD U+30E3).
constexpr RomajiEntry KatakanaTwin(RomajiEntry entry) {
  for (std::size_t i = 0; i < entry.keyLength; ++i) {
    if (entry.key[i] < kFirstTwinnedHiragana || entry.key[i] > kLastTwinnedHiragana) {
      throw std::logic_error("katakana twin of a key outside the shifted hiragana");
    }
    entry.key[i] = static_cast<char16_t>(entry.key[i] + kKatakanaOffset);
  }
  return entry;
}

template <std::size_t N>
struct BuiltTable {
  std::array<RomajiEntry, N> entries{};
  RomajiIndex index{};

  constexpr void Add(const RomajiEntry& entry, std::size_t& count) {
    // Guards against the build loop adding more entries than CountEntries counted.
    if (count == N) throw std::logic_error("more romaji entries than counted");
    const auto position = static_cast<std::uint16_t>(count);
    const std::uint32_t packed = PackRomajiKey(entry.key[0], entry.key[1]);
    std::size_t slot = RomajiIndex::HomeSlot(packed);
    // Linear probing from the home slot: any occupied slot holding a key of the same length and
    // packed value means a duplicate. The walk ends because the static_assert in BuildTable keeps
    // the table less than half full.
    for (; index.slots[slot] != RomajiIndex::kNoEntry; slot = (slot + 1) % RomajiIndex::kSlotCount) {
      const RomajiEntry& other = entries[index.slots[slot]];
      if (other.keyLength == entry.keyLength && PackRomajiKey(other.key[0], other.key[1]) == packed) {
        throw std::logic_error("duplicate romaji key");
      }
    }
    // Slots hold positions in entries; the entry itself is stored below, after the probe has read
    // only earlier entries.
    index.slots[slot] = position;

    // One-unit keys in U+3000 to U+30FF also get a direct slot, so Find(char16_t) skips the hash
    // for them; the rest are reached only by probing.
    if (entry.keyLength == 1 && RomajiIndex::IsDirect(entry.key[0])) {
      index.direct[entry.key[0] - RomajiIndex::kDirectFirst] = position;
    }
    // A pair key marks its last unit; for example ゃ U+3083 gives bit 131, which is word 2, bit 3.
    if (entry.keyLength == 2) {
      if (!RomajiIndex::IsDirect(entry.key[1])) {
        throw std::logic_error("a pair key must end in U+3000 to U+30FF");
      }
      const std::size_t bit = entry.key[1] - RomajiIndex::kDirectFirst;
      index.pairEnds[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    entries[count] = entry;
    ++count;
  }
};

template <std::size_t N>
constexpr BuiltTable<N> BuildTable(RomajiSystem system) {
  // N must stay below kNoEntry so that no position equals the empty marker, and at most half the
  // slots may be used.
  static_assert(N < RomajiIndex::kNoEntry && N * 2 < RomajiIndex::kSlotCount);
  BuiltTable<N> table;
  // Value-initialisation left these at 0, a valid position, so they must be reset to kNoEntry
  // first.
  for (std::uint16_t& slot : table.index.slots) slot = RomajiIndex::kNoEntry;
  for (std::uint16_t& direct : table.index.direct) direct = RomajiIndex::kNoEntry;
  std::size_t count = 0;
  for (const Family& family : kFamilies) {
    for (const Row& row : family.rows) {
      const std::u16string_view value = ValueIn(row, system);
      if (value.empty()) continue;
      const RomajiEntry entry = MakeEntry(row.key, value);
      table.Add(entry, count);
      if (family.katakanaTwins) table.Add(KatakanaTwin(entry), count);
    }
  }
  // Together with the check in Add, this makes the table hold exactly N entries.
  if (count != N) throw std::logic_error("fewer romaji entries than counted");
  return table;
}

// CountEntries runs as a constant expression to give the template size, and the whole table is
// then built during compilation.
constexpr auto kNippon = BuildTable<CountEntries(RomajiSystem::Nippon)>(RomajiSystem::Nippon);
constexpr auto kPassport = BuildTable<CountEntries(RomajiSystem::Passport)>(RomajiSystem::Passport);
constexpr auto kHepburn = BuildTable<CountEntries(RomajiSystem::Hepburn)>(RomajiSystem::Hepburn);

// The static asserts fail when any family changes the counts.
static_assert(kNippon.entries.size() == kNipponTableSize);
static_assert(kPassport.entries.size() == kPassportTableSize);
static_assert(kHepburn.entries.size() == kHepburnTableSize);

// Utilities::ToRawRomaji folds the apostrophe after a syllabic n and the
// removal of ー into its lookup walk, and sizes its buffer from the longest
// values. That is only sound while the data keeps these properties.
template <std::size_t N>
constexpr bool KeysAvoid(const BuiltTable<N>& table, std::u16string_view units) {
  // Returns false at the first key unit found in units.
  for (const RomajiEntry& entry : table.entries) {
    for (char16_t unit : entry.Key()) {
      if (units.find(unit) != std::u16string_view::npos) return false;
    }
  }
  return true;
}

template <std::size_t N>
constexpr bool NoPairStartsWith(const BuiltTable<N>& table, std::u16string_view units) {
  // Only two-unit keys are checked, so a one-unit key such as ん itself passes.
  for (const RomajiEntry& entry : table.entries) {
    if (entry.keyLength == 2 && units.find(entry.key[0]) != std::u16string_view::npos) return false;
  }
  return true;
}

// The hiragana and katakana syllabic n, the only keys that take an apostrophe.
constexpr std::u16string_view kSyllabicNs = u"んン";

// The romaji of a key, with the apostrophe that may follow a syllabic n, is
// at most RomajiTables::kMaxRomajiPerCodeUnit per code unit of the key.
template <std::size_t N>
constexpr bool RomajiFitsPerCodeUnit(const BuiltTable<N>& table) {
  for (const RomajiEntry& entry : table.entries) {
    // For example ん writes "n" plus an apostrophe, 2 units within the limit of 3, and ふゅ with
    // "hwyu" writes 4 within 3 × 2 = 6.
    const bool takesApostrophe =
        entry.keyLength == 1 && kSyllabicNs.find(entry.key[0]) != std::u16string_view::npos;
    const std::size_t written = entry.valueLength + (takesApostrophe ? 1 : 0);
    if (written > RomajiTables::kMaxRomajiPerCodeUnit * entry.keyLength) return false;
  }
  return true;
}

template <std::size_t N>
constexpr bool ValuesAvoid(const BuiltTable<N>& table, std::u16string_view units) {
  // Returns false at the first value unit found in units; an apostrophe in a value would be
  // mistaken for the one the conversion writes.
  for (const RomajiEntry& entry : table.entries) {
    for (char16_t unit : entry.Value()) {
      if (units.find(unit) != std::u16string_view::npos) return false;
    }
  }
  return true;
}

// No value holds a pair that the Hepburn spelling rewrites ("cc", or n before
// m, b or p), so the conversion looks for them only where values meet.
template <std::size_t N>
constexpr bool ValuesHoldNoHepburnRewrite(const BuiltTable<N>& table) {
  constexpr std::u16string_view kLabials = u"mbp";
  for (const RomajiEntry& entry : table.entries) {
    const std::u16string_view value = entry.Value();
    // Checks each pair of adjacent units; for example a value holding "nb" returns false.
    for (std::size_t i = 0; i + 1 < value.size(); ++i) {
      if (value[i] == u'c' && value[i + 1] == u'c') return false;
      if (value[i] == u'n' && kLabials.find(value[i + 1]) != std::u16string_view::npos) return false;
    }
  }
  return true;
}

// The apostrophe, the long vowel mark and the hiragana and katakana small tsu; the conversion
// treats each of them specially outside the tables.
constexpr std::u16string_view kUnitsTheConversionRewrites = u"'ーっッ";

static_assert(KeysAvoid(kNippon, kUnitsTheConversionRewrites) &&
              KeysAvoid(kPassport, kUnitsTheConversionRewrites) &&
              KeysAvoid(kHepburn, kUnitsTheConversionRewrites));
static_assert(ValuesAvoid(kNippon, kUnitsTheConversionRewrites) &&
              ValuesAvoid(kPassport, kUnitsTheConversionRewrites) &&
              ValuesAvoid(kHepburn, kUnitsTheConversionRewrites));
// The apostrophe after a syllabic n is written right after its single-unit lookup, which is only
// right if no pair key could absorb the n.
static_assert(NoPairStartsWith(kNippon, kSyllabicNs) && NoPairStartsWith(kPassport, kSyllabicNs) &&
              NoPairStartsWith(kHepburn, kSyllabicNs));
static_assert(ValuesHoldNoHepburnRewrite(kNippon) && ValuesHoldNoHepburnRewrite(kPassport) &&
              ValuesHoldNoHepburnRewrite(kHepburn));
// Keeps ToRawRomaji's buffer of kMaxRomajiPerCodeUnit units per input unit large enough.
static_assert(RomajiFitsPerCodeUnit(kNippon) && RomajiFitsPerCodeUnit(kPassport) &&
              RomajiFitsPerCodeUnit(kHepburn));

}  // namespace

// constinit demands constant initialisation, so these tables are ready before any dynamic
// initialiser that might use them; they view the anonymous-namespace tables, which live for the
// whole program.
constinit const RomajiTable RomajiTables::NipponTable{kNippon.entries, kNippon.index};
constinit const RomajiTable RomajiTables::PassportTable{kPassport.entries, kPassport.index};
constinit const RomajiTable RomajiTables::HepburnTable{kHepburn.entries, kHepburn.index};

// Kept out of line and [[noreturn]], so that For needs no return after calling it; the message
// carries the raw integer, for example "value 7".
void RomajiTables::ThrowNoTable(RomajiSystem system) {
  throw std::out_of_range("no romaji table for RomajiSystem value " +
                          std::to_string(static_cast<int>(system)));
}

}  // namespace furigana
