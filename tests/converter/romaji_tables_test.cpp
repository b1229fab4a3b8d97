/*
 * Checks the three romaji lookup tables against a written-out key list. Each listed hiragana or
 * katakana form must map to its expected value, and each key marked absent must be missing. Each
 * table's size must also equal the number of present keys, so no extra key can hide in a table.
 * Further tests walk every stored entry back through Find and confirm that unlisted texts find
 * nothing. They also check that a RomajiSystem value outside the three has no table, with For
 * throwing std::out_of_range.
 */
#include "converter/romaji_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace furigana {
namespace {

// kNone is nullptr, like the missing forms in ExpectedKey. In the values array it means the key
// must be absent; in the hiragana and katakana columns nullptr means the form is not listed at all
// and is skipped.
constexpr const char16_t* kNone = nullptr;  // the system's table lacks the key

// Keys as they should stand in the tables, each hiragana key beside its
// katakana twin, both written out. The values are Nippon, Passport, Hepburn.
struct ExpectedKey {
  // nullptr here means the key has no hiragana form, as for ヵ, ヶ and the ヴ combinations.
  const char16_t* hiragana;
  // nullptr here means the key has no katakana form, as for digits, punctuation and the
  // ideographic space.
  const char16_t* katakana;
  // The test indexes this array by static_cast<int>(system), so the column order must follow the
  // enum's numeric values.
  std::array<const char16_t*, 3> values;
};

// A function-local static, built once on first use and returned by reference, so each test loop
// reuses the same list.
const std::vector<ExpectedKey>& ExpectedKeys() {
  static const std::vector<ExpectedKey> keys = {
      // full-width digits
      {u"０", nullptr, {u"0", u"0", u"0"}}, {u"１", nullptr, {u"1", u"1", u"1"}},
      {u"２", nullptr, {u"2", u"2", u"2"}}, {u"３", nullptr, {u"3", u"3", u"3"}},
      {u"４", nullptr, {u"4", u"4", u"4"}}, {u"５", nullptr, {u"5", u"5", u"5"}},
      {u"６", nullptr, {u"6", u"6", u"6"}}, {u"７", nullptr, {u"7", u"7", u"7"}},
      {u"８", nullptr, {u"8", u"8", u"8"}}, {u"９", nullptr, {u"9", u"9", u"9"}},
      // punctuation
      {u"！", nullptr, {u"!", u"!", u"!"}}, {u"＃", nullptr, {u"#", u"#", u"#"}},
      {u"＄", nullptr, {u"$", u"$", u"$"}}, {u"％", nullptr, {u"%", u"%", u"%"}},
      {u"＆", nullptr, {u"&", u"&", u"&"}}, {u"（", nullptr, {u"(", u"(", u"("}},
      {u"）", nullptr, {u")", u")", u")"}}, {u"＝", nullptr, {u"=", u"=", u"="}},
      {u"～", nullptr, {u"~", u"~", u"~"}}, {u"｜", nullptr, {u"|", u"|", u"|"}},
      {u"＠", nullptr, {u"@", u"@", u"@"}}, {u"＋", nullptr, {u"+", u"+", u"+"}},
      {u"＊", nullptr, {u"*", u"*", u"*"}}, {u"；", nullptr, {u";", u";", u";"}},
      {u"：", nullptr, {u":", u":", u":"}}, {u"＜", nullptr, {u"<", u"<", u"<"}},
      {u"＞", nullptr, {u">", u">", u">"}}, {u"／", nullptr, {u"/", u"/", u"/"}},
      {u"？", nullptr, {u"?", u"?", u"?"}}, {u"＿", nullptr, {u"_", u"_", u"_"}},
      {u"｛", nullptr, {u"{", u"{", u"{"}}, {u"｝", nullptr, {u"}", u"}", u"}"}},
      {u"＾", nullptr, {u"^", u"^", u"^"}},
      {u"\u201C", nullptr, {u"\"", u"\"", u"\""}}, {u"\u201D", nullptr, {u"\"", u"\"", u"\""}},
      {u"\u2018", nullptr, {u"`", u"`", u"`"}},    {u"\u2019", nullptr, {u"\"", u"\"", u"\""}},
      {u"、", nullptr, {u",", u",", u","}},         {u"。", nullptr, {u".", u".", u"."}},
      {u"・", nullptr, {u"\uFF65", u"\uFF65", u"\uFF65"}},
      {u"「", nullptr, {u"\"", u"\"", u"\""}},      {u"」", nullptr, {u"\"", u"\"", u"\""}},
      {u"￥", nullptr, {u"\\", u"\\", u"\\"}},
      // basic kana
      {u"あ", u"ア", {u"a", u"a", u"a"}},     {u"い", u"イ", {u"i", u"i", u"i"}},
      {u"う", u"ウ", {u"u", u"u", u"u"}},     {u"え", u"エ", {u"e", u"e", u"e"}},
      {u"お", u"オ", {u"o", u"o", u"o"}},     {u"か", u"カ", {u"ka", u"ka", u"ka"}},
      {u"き", u"キ", {u"ki", u"ki", u"ki"}},  {u"く", u"ク", {u"ku", u"ku", u"ku"}},
      {u"け", u"ケ", {u"ke", u"ke", u"ke"}},  {u"こ", u"コ", {u"ko", u"ko", u"ko"}},
      {u"さ", u"サ", {u"sa", u"sa", u"sa"}},  {u"し", u"シ", {u"si", u"shi", u"shi"}},
      {u"す", u"ス", {u"su", u"su", u"su"}},  {u"せ", u"セ", {u"se", u"se", u"se"}},
      {u"そ", u"ソ", {u"so", u"so", u"so"}},  {u"た", u"タ", {u"ta", u"ta", u"ta"}},
      {u"ち", u"チ", {u"ti", u"chi", u"chi"}}, {u"つ", u"ツ", {u"tu", u"tsu", u"tsu"}},
      {u"て", u"テ", {u"te", u"te", u"te"}},  {u"と", u"ト", {u"to", u"to", u"to"}},
      {u"な", u"ナ", {u"na", u"na", u"na"}},  {u"に", u"ニ", {u"ni", u"ni", u"ni"}},
      {u"ぬ", u"ヌ", {u"nu", u"nu", u"nu"}},  {u"ね", u"ネ", {u"ne", u"ne", u"ne"}},
      {u"の", u"ノ", {u"no", u"no", u"no"}},  {u"は", u"ハ", {u"ha", u"ha", u"ha"}},
      {u"ひ", u"ヒ", {u"hi", u"hi", u"hi"}},  {u"ふ", u"フ", {u"hu", u"fu", u"fu"}},
      {u"へ", u"ヘ", {u"he", u"he", u"he"}},  {u"ほ", u"ホ", {u"ho", u"ho", u"ho"}},
      {u"ま", u"マ", {u"ma", u"ma", u"ma"}},  {u"み", u"ミ", {u"mi", u"mi", u"mi"}},
      {u"む", u"ム", {u"mu", u"mu", u"mu"}},  {u"め", u"メ", {u"me", u"me", u"me"}},
      {u"も", u"モ", {u"mo", u"mo", u"mo"}},  {u"や", u"ヤ", {u"ya", u"ya", u"ya"}},
      {u"ゆ", u"ユ", {u"yu", u"yu", u"yu"}},  {u"よ", u"ヨ", {u"yo", u"yo", u"yo"}},
      {u"ら", u"ラ", {u"ra", u"ra", u"ra"}},  {u"り", u"リ", {u"ri", u"ri", u"ri"}},
      {u"る", u"ル", {u"ru", u"ru", u"ru"}},  {u"れ", u"レ", {u"re", u"re", u"re"}},
      {u"ろ", u"ロ", {u"ro", u"ro", u"ro"}},  {u"わ", u"ワ", {u"wa", u"wa", u"wa"}},
      {u"ゐ", u"ヰ", {u"wi", u"i", u"i"}},    {u"ゑ", u"ヱ", {u"we", u"e", u"e"}},
      {u"を", u"ヲ", {u"wo", u"o", u"o"}},
      // voiced and semi-voiced kana
      {u"が", u"ガ", {u"ga", u"ga", u"ga"}},  {u"ぎ", u"ギ", {u"gi", u"gi", u"gi"}},
      {u"ぐ", u"グ", {u"gu", u"gu", u"gu"}},  {u"げ", u"ゲ", {u"ge", u"ge", u"ge"}},
      {u"ご", u"ゴ", {u"go", u"go", u"go"}},  {u"ざ", u"ザ", {u"za", u"za", u"za"}},
      {u"じ", u"ジ", {u"zi", u"ji", u"ji"}},  {u"ず", u"ズ", {u"zu", u"zu", u"zu"}},
      {u"ぜ", u"ゼ", {u"ze", u"ze", u"ze"}},  {u"ぞ", u"ゾ", {u"zo", u"zo", u"zo"}},
      {u"だ", u"ダ", {u"da", u"da", u"da"}},  {u"ぢ", u"ヂ", {u"di", u"ji", u"ji"}},
      {u"づ", u"ヅ", {u"du", u"zu", u"zu"}},  {u"で", u"デ", {u"de", u"de", u"de"}},
      {u"ど", u"ド", {u"do", u"do", u"do"}},  {u"ば", u"バ", {u"ba", u"ba", u"ba"}},
      {u"び", u"ビ", {u"bi", u"bi", u"bi"}},  {u"ぶ", u"ブ", {u"bu", u"bu", u"bu"}},
      {u"べ", u"ベ", {u"be", u"be", u"be"}},  {u"ぼ", u"ボ", {u"bo", u"bo", u"bo"}},
      {u"ぱ", u"パ", {u"pa", u"pa", u"pa"}},  {u"ぴ", u"ピ", {u"pi", u"pi", u"pi"}},
      {u"ぷ", u"プ", {u"pu", u"pu", u"pu"}},  {u"ぺ", u"ペ", {u"pe", u"pe", u"pe"}},
      {u"ぽ", u"ポ", {u"po", u"po", u"po"}},
      // contracted syllables
      {u"きゃ", u"キャ", {u"kya", u"kya", u"kya"}}, {u"きゅ", u"キュ", {u"kyu", u"kyu", u"kyu"}},
      {u"きょ", u"キョ", {u"kyo", u"kyo", u"kyo"}}, {u"しゃ", u"シャ", {u"sya", u"sha", u"sha"}},
      {u"しゅ", u"シュ", {u"syu", u"shu", u"shu"}}, {u"しょ", u"ショ", {u"syo", u"sho", u"sho"}},
      {u"ちゃ", u"チャ", {u"tya", u"cha", u"cha"}}, {u"ちゅ", u"チュ", {u"tyu", u"chu", u"chu"}},
      {u"ちょ", u"チョ", {u"tyo", u"cho", u"cho"}}, {u"にゃ", u"ニャ", {u"nya", u"nya", u"nya"}},
      {u"にゅ", u"ニュ", {u"nyu", u"nyu", u"nyu"}}, {u"にょ", u"ニョ", {u"nyo", u"nyo", u"nyo"}},
      {u"ひゃ", u"ヒャ", {u"hya", u"hya", u"hya"}}, {u"ひゅ", u"ヒュ", {u"hyu", u"hyu", u"hyu"}},
      {u"ひょ", u"ヒョ", {u"hyo", u"hyo", u"hyo"}}, {u"みゃ", u"ミャ", {u"mya", u"mya", u"mya"}},
      {u"みゅ", u"ミュ", {u"myu", u"myu", u"myu"}}, {u"みょ", u"ミョ", {u"myo", u"myo", u"myo"}},
      {u"りゃ", u"リャ", {u"rya", u"rya", u"rya"}}, {u"りゅ", u"リュ", {u"ryu", u"ryu", u"ryu"}},
      {u"りょ", u"リョ", {u"ryo", u"ryo", u"ryo"}}, {u"ぎゃ", u"ギャ", {u"gya", u"gya", u"gya"}},
      {u"ぎゅ", u"ギュ", {u"gyu", u"gyu", u"gyu"}}, {u"ぎょ", u"ギョ", {u"gyo", u"gyo", u"gyo"}},
      {u"じゃ", u"ジャ", {u"zya", u"ja", u"ja"}},   {u"じゅ", u"ジュ", {u"zyu", u"ju", u"ju"}},
      {u"じょ", u"ジョ", {u"zyo", u"jo", u"jo"}},   {u"ぢゃ", u"ヂャ", {u"dya", u"ja", u"ja"}},
      {u"ぢゅ", u"ヂュ", {u"dyu", u"ju", u"ju"}},   {u"ぢょ", u"ヂョ", {u"dyo", u"jo", u"jo"}},
      {u"びゃ", u"ビャ", {u"bya", u"bya", u"bya"}}, {u"びゅ", u"ビュ", {u"byu", u"byu", u"byu"}},
      {u"びょ", u"ビョ", {u"byo", u"byo", u"byo"}}, {u"ぴゃ", u"ピャ", {u"pya", u"pya", u"pya"}},
      {u"ぴゅ", u"ピュ", {u"pyu", u"pyu", u"pyu"}}, {u"ぴょ", u"ピョ", {u"pyo", u"pyo", u"pyo"}},
      {u"くゎ", u"クヮ", {u"kwa", kNone, kNone}},   {u"ぐゎ", u"グヮ", {u"gwa", kNone, kNone}},
      // small kana
      {u"ぁ", u"ァ", {u"a", u"a", u"a"}},     {u"ぃ", u"ィ", {u"i", u"i", u"i"}},
      {u"ぅ", u"ゥ", {u"u", u"u", u"u"}},     {u"ぇ", u"ェ", {u"e", u"e", u"e"}},
      {u"ぉ", u"ォ", {u"o", u"o", u"o"}},     {u"ゃ", u"ャ", {u"ya", u"ya", u"ya"}},
      {u"ゅ", u"ュ", {u"yu", u"yu", u"yu"}},  {u"ょ", u"ョ", {u"yo", u"yo", u"yo"}},
      {u"ゎ", u"ヮ", {u"wa", u"wa", u"wa"}},  {nullptr, u"ヵ", {u"ka", u"ka", u"ka"}},
      {nullptr, u"ヶ", {u"ke", u"ke", u"ke"}},
      // syllabic n and the ideographic space
      {u"ん", u"ン", {u"n", u"n", u"n"}},     {u"\u3000", nullptr, {u" ", u" ", u" "}},
      // extended combinations
      {u"いぇ", u"イェ", {u"ye", kNone, u"ye"}},    {u"うぃ", u"ウィ", {kNone, kNone, u"wi"}},
      {u"うぇ", u"ウェ", {kNone, kNone, u"we"}},    {u"うぉ", u"ウォ", {kNone, kNone, u"wo"}},
      {u"きぇ", u"キェ", {u"kye", kNone, u"kye"}},  {u"くぁ", u"クァ", {kNone, kNone, u"kwa"}},
      {u"くぃ", u"クィ", {u"kwi", kNone, u"kwi"}},  {u"くぇ", u"クェ", {u"kwe", kNone, u"kwe"}},
      {u"くぉ", u"クォ", {u"kwo", kNone, u"kwo"}},  {u"ぐぁ", u"グァ", {kNone, kNone, u"gwa"}},
      {u"ぐぃ", u"グィ", {u"gwi", kNone, u"gwi"}},  {u"ぐぇ", u"グェ", {u"gwe", kNone, u"gwe"}},
      {u"ぐぉ", u"グォ", {u"gwo", kNone, u"gwo"}},  {u"しぇ", u"シェ", {u"sye", kNone, u"she"}},
      {u"じぇ", u"ジェ", {u"zye", kNone, u"je"}},   {u"すぃ", u"スィ", {u"swi", kNone, kNone}},
      {u"ずぃ", u"ズィ", {u"zwi", kNone, kNone}},   {u"ちぇ", u"チェ", {u"tye", kNone, u"che"}},
      {u"つぁ", u"ツァ", {u"twa", kNone, u"tsa"}},  {u"つぃ", u"ツィ", {u"twi", kNone, u"tsi"}},
      {u"つぇ", u"ツェ", {u"twe", kNone, u"tse"}},  {u"つぉ", u"ツォ", {u"two", kNone, u"tso"}},
      {u"てぃ", u"ティ", {kNone, kNone, u"ti"}},    {u"てゅ", u"テュ", {kNone, kNone, u"tyu"}},
      {u"でぃ", u"ディ", {kNone, kNone, u"di"}},    {u"でゅ", u"デュ", {kNone, kNone, u"dyu"}},
      {u"とぅ", u"トゥ", {kNone, kNone, u"tu"}},    {u"どぅ", u"ドゥ", {kNone, kNone, u"du"}},
      {u"にぇ", u"ニェ", {u"nye", kNone, u"nye"}},  {u"ひぇ", u"ヒェ", {u"hye", kNone, u"hye"}},
      {u"ふぁ", u"ファ", {u"hwa", kNone, u"fa"}},   {u"ふぃ", u"フィ", {u"hwi", kNone, u"fi"}},
      {u"ふぇ", u"フェ", {u"hwe", kNone, u"fe"}},   {u"ふぉ", u"フォ", {u"hwo", kNone, u"fo"}},
      {u"ふゅ", u"フュ", {u"hwyu", kNone, u"fyu"}}, {u"ふょ", u"フョ", {u"hwyo", kNone, u"fyo"}},
      {nullptr, u"ヴ", {kNone, u"b", u"vu"}},       {nullptr, u"ヴァ", {kNone, kNone, u"va"}},
      {nullptr, u"ヴィ", {kNone, kNone, u"vi"}},    {nullptr, u"ヴェ", {kNone, kNone, u"ve"}},
      {nullptr, u"ヴォ", {kNone, kNone, u"vo"}},    {nullptr, u"ヴュ", {kNone, kNone, u"vyu"}},
      {nullptr, u"ヴョ", {kNone, kNone, u"vyo"}},
  };
  return keys;
}

// The table is held by reference so that the first test can compare its address with what
// RomajiTables::For returns. The size counts present keys, with hiragana and katakana forms
// counted separately.
struct SystemTable {
  RomajiSystem system;
  const RomajiTable& table;
  std::size_t size;
};

// The sizes must change together with the key list. For example, adding one Hepburn-only katakana
// key would raise 357 to 358, or the count check at the end of the first test fails.
const std::vector<SystemTable>& SystemTables() {
  static const std::vector<SystemTable> tables = {
      {RomajiSystem::Nippon, RomajiTables::NipponTable, 336},
      {RomajiSystem::Passport, RomajiTables::PassportTable, 283},
      {RomajiSystem::Hepburn, RomajiTables::HepburnTable, 357},
  };
  return tables;
}

// Every listed key has its value, and since the counts agree and keys are
// unique, no table holds a key beyond the list.
TEST(RomajiTablesTest, HoldExactlyTheListedKeysWithTheirValues) {
  // SCOPED_TRACE tags every failure inside this iteration with the system's number.
  for (const SystemTable& s : SystemTables()) {
    SCOPED_TRACE(testing::Message() << "system " << static_cast<int>(s.system));
    // For must hand back the very table object named in SystemTables, not an equal copy.
    EXPECT_EQ(&RomajiTables::For(s.system), &s.table);
    EXPECT_EQ(s.table.Size(), s.size);
    // Size() and the length of Entries() must agree with each other as well as with the expected
    // count.
    EXPECT_EQ(s.table.Entries().size(), s.size);

    std::size_t listed = 0;
    for (const ExpectedKey& key : ExpectedKeys()) {
      // A kNone in this column means neither form of the key may be in this system's table.
      const char16_t* value = key.values[static_cast<int>(s.system)];
      for (const char16_t* text : {key.hiragana, key.katakana}) {
        // A missing form is neither looked up nor counted. For ヵ only the katakana form is
        // checked.
        if (text == nullptr) continue;
        const RomajiEntry* entry = s.table.Find(std::u16string_view(text));
        // An absent key is not counted, so in Passport the pair くゎ and クヮ adds nothing to listed.
        if (value == kNone) {
          EXPECT_EQ(entry, nullptr) << testing::PrintToString(std::u16string(text));
          continue;
        }
        // Each present form adds one. For し in Hepburn, both し and シ are counted, and both must
        // hold shi.
        ++listed;
        // ASSERT ends the whole test function on a missing key, which guards the dereference
        // below. Later systems then go unchecked until the key is present.
        ASSERT_NE(entry, nullptr) << testing::PrintToString(std::u16string(text));
        EXPECT_EQ(entry->Key(), std::u16string_view(text));
        EXPECT_EQ(entry->Value(), std::u16string_view(value)) << testing::PrintToString(std::u16string(text));
      }
    }
    // Every counted key was found and the table's size equals this count. Given distinct listed
    // keys, the table therefore cannot hold a key outside the list.
    EXPECT_EQ(listed, s.size);
  }
}

// Find must return the address of the stored entry itself. If a key were stored twice, Find could
// return only one of the two, and the other would fail here.
TEST(RomajiTablesTest, EntriesCanBeWalkedAndFoundAgain) {
  for (const SystemTable& s : SystemTables()) {
    for (const RomajiEntry& entry : s.table.Entries()) {
      EXPECT_EQ(s.table.Find(entry.Key()), &entry) << testing::PrintToString(std::u16string(entry.Key()));
    }
  }
}

// No table may match small tsu, the long vowel mark, kana absent from the list, half-width or
// full-width Latin forms, full-width punctuation not listed, ASCII, a kanji or the empty string.
TEST(RomajiTablesTest, UnlistedTextsAreNoKeys) {
  const std::vector<std::u16string> texts = {
      u"っ", u"ッ", u"ー", u"ゔ", u"ゕ", u"ゖ", u"ヷ", u"ヸ", u"ヹ", u"ヺ", u"ｱ", u"Ａ", u"＂",
      u"＇", u"，", u"－", u"．", u"［", u"＼", u"］", u"｀", u"a", u"'", u"漢", u"",
      u"きゃあ",  // longer than any key
      u"かぁ",    // a kana and a small vowel that form no combination
  };
  for (const SystemTable& s : SystemTables()) {
    for (const std::u16string& text : texts) {
      EXPECT_EQ(s.table.Find(text), nullptr) << testing::PrintToString(text);
    }
    // a pair whose second unit is U+0000 is not the one-unit key of its first
    EXPECT_EQ(s.table.Find(u'あ', u'\0'), nullptr);
    // The one-unit overload does find あ, so the null result above comes from the pair lookup and
    // not from a missing key.
    EXPECT_NE(s.table.Find(u'あ'), nullptr);
  }
}

// The values cover the first one past the three systems, a negative one and a distant one.
TEST(RomajiTablesTest, ASystemOutsideTheThreeHasNoTable) {
  for (const int value : {3, -1, 42}) {
    const auto system = static_cast<RomajiSystem>(value);
    // Find reports a missing table with nullptr, whereas For throws.
    EXPECT_EQ(RomajiTables::Find(system), nullptr);
    try {
      RomajiTables::For(system);
      // This line is reached only if For returned instead of throwing.
      ADD_FAILURE() << "no error for value " << value;
    } catch (const std::out_of_range& error) {
      // The message must contain the value in decimal. For -1 the searched text is "-1".
      EXPECT_NE(std::string(error.what()).find(std::to_string(value)), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace furigana
