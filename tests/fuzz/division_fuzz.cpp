// Builds divisions from arbitrary surfaces, readings and pronunciations.
//
// Input layout: byte 0 chooses the kind (high bit clear: GetTextType of the
// surface; set: an arbitrary value, in or outside TextType), byte 1 the romaji
// system. The rest spells the surface, the reading and the pronunciation in
// turn, separated by 0xFF; each byte below 0xFE is one code unit from a
// palette of kana, kanji, kanji-like marks, surrogates and ASCII, and 0xFE
// takes the next two bytes as a raw code unit.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "analysis/unicode_text.h"
#include "converter/division.h"
#include "converter/utilities.h"
#include "fuzz_support.h"

namespace furigana::fuzz {
namespace {

constexpr std::uint8_t kRawUnit = 0xFE;
constexpr std::uint8_t kSeparator = 0xFF;
constexpr std::uint8_t kArbitraryKind = 0x80;
constexpr std::uint8_t kWideKind = 0x40;
constexpr int kRomajiSystems = 3;

// Code units the split treats specially or at a class boundary, then every
// code unit of the hiragana and katakana blocks.
constexpr char16_t kSpecialUnits[] = {
    u'a',    u'A',    u'1',    u' ',    u'\r',   u'-',    u',',    u'"',    0x0000,  0x0080,  // ASCII and C1
    0x4E00,  0x4E0A,  0x65E5, 0x9FCF,  0x9FD0,  0x3400,  0x4DBF,  0x4DC0,  0xF900,  0xFAFF,  // kanji edges
    0xFB00,  0x3005,  0x3006,  0x3007,  0x30FC,  0x3000,  0xFF0C,  0xFF21,  0xFF11,  0x2015,  // marks, full width
    0xD800,  0xDBFF,  0xDC00,  0xDFFF,  0xD83C,  0xDFB5,  0xFEFF,  0xFFFD,  0xFFFF,  0x33FF,  // surrogates, specials
    0x8A71,  0x53D6,  0x51FA,  0x5F53,  0x524D,  0x751F,  0x5909,  0x5F15,  0x7269,  0x805E,  // 話取出当前生変引物聞
    0x624B,  0x971E,  0x95A2,  0x4EF0,  0x8FD4,  0x99C4,  0x5B50,  0x6BCD,  0x9060,  0x6708,  // 手霞関仰返駄子母遠月
    0x3063,  0x30C3,
};
constexpr std::size_t kSpecialCount = sizeof kSpecialUnits / sizeof kSpecialUnits[0];
constexpr char16_t kHiraganaBlock = 0x3040;
constexpr char16_t kKatakanaBlock = 0x30A0;
constexpr std::size_t kBlockSize = 0x60;
static_assert(kSpecialCount + 2 * kBlockSize >= kRawUnit, "every palette byte names a code unit");

char16_t PaletteUnit(std::uint8_t b) {
  if (b < kSpecialCount) return kSpecialUnits[b];
  const std::size_t k = b - kSpecialCount;
  return k < kBlockSize ? static_cast<char16_t>(kHiraganaBlock + k) : static_cast<char16_t>(kKatakanaBlock + k - kBlockSize);
}

std::u16string NextText(ByteCursor& cursor) {
  std::u16string text;
  while (!cursor.Empty()) {
    const std::uint8_t b = cursor.Byte();
    if (b == kSeparator) break;
    if (b == kRawUnit) {
      const std::uint8_t low = cursor.Byte();
      text.push_back(static_cast<char16_t>(low | (cursor.Byte() << 8)));
    } else {
      text.push_back(PaletteUnit(b));
    }
  }
  return text;
}

TextType KindOf(std::uint8_t selector, ByteCursor& cursor, std::u16string_view surface) {
  if (!(selector & kArbitraryKind)) return Utilities::GetTextType(surface);
  if (!(selector & kWideKind)) return static_cast<TextType>(static_cast<int>(selector & 7) - 2);  // -2 to 5
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(cursor.Byte()) << (8 * i);
  return static_cast<TextType>(static_cast<std::int32_t>(value));
}

bool IsTextType(TextType kind) {
  const int value = static_cast<int>(kind);
  return value >= static_cast<int>(TextType::PureKanji) && value <= static_cast<int>(TextType::Others);
}

template <class Context>
void CheckElements(const Division& division, std::u16string_view surface, const Context& context) {
  std::u16string joined;
  for (const JapaneseElement& element : division) {
    FUZZ_CHECK(!element.Surface.empty(), context());
    FUZZ_CHECK(element.Kind == TextType::PureKanji || element.Kind == TextType::PureKana ||
                   element.Kind == TextType::Others,
               context() + "\nelement kind " + std::to_string(static_cast<int>(element.Kind)));
    joined += element.Surface;
  }
  FUZZ_CHECK(joined == surface, context() + "\nsurfaces joined: " + Printable(joined));
  // A surrogate pair is one character and never ends one element to begin the next.
  for (std::size_t i = 1; i < division.size(); ++i) {
    const char16_t last = division[i - 1].Surface.back();
    const char16_t first = division[i].Surface.front();
    FUZZ_CHECK(!(last >= 0xD800 && last <= 0xDBFF && first >= 0xDC00 && first <= 0xDFFF),
               context() + "\na surrogate pair split between elements " + std::to_string(i - 1) + " and " +
                   std::to_string(i));
  }
  // A variation selector stays with the character before it: only a first
  // element, of a surface that starts with one, begins with a selector.
  for (std::size_t i = 1; i < division.size(); ++i) {
    FUZZ_CHECK(VariationSelectorLengthAt(division[i].Surface, 0) == 0,
               context() + "\na selector parted from its character at element " + std::to_string(i));
  }
  FUZZ_CHECK(division.EndsInSmallTsu == Utilities::EndsInSmallTsu(surface), context());
  (void)division.HiraReading();
}

}  // namespace
}  // namespace furigana::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace furigana;
  using namespace furigana::fuzz;
  ByteCursor cursor(data, size);
  const std::uint8_t kindSelector = cursor.Byte();
  const auto system = static_cast<RomajiSystem>(cursor.Byte() % kRomajiSystems);
  const std::u16string surface = NextText(cursor);
  const std::u16string reading = NextText(cursor);
  const std::u16string pronunciation = NextText(cursor);
  const TextType kind = KindOf(kindSelector, cursor, surface);

  // Built only for a failure's message.
  const auto context = [&] {
    return "surface: " + Printable(surface) + "\nreading: " + Printable(reading) +
           "\npronunciation: " + Printable(pronunciation) + "\nkind: " + std::to_string(static_cast<int>(kind));
  };
  const bool validKind = IsTextType(kind);
  // The okurigana writer writes the elements without making them, and fails
  // where making them fails.
  std::u16string written;
  bool writerFailed = false;
  try {
    Division::AppendOkurigana(written, surface, reading, pronunciation, kind, system, To::Hiragana, u"(", u")");
  } catch (const std::exception&) {
    writerFailed = true;
  }
  try {
    const Division division(surface, reading, pronunciation, kind, system);
    FUZZ_CHECK(!surface.empty() && validKind, context() + "\nbuilt a division that must be refused");
    CheckElements(division, surface, context);
    std::u16string expected;
    for (const JapaneseElement& element : division) {
      expected += element.Surface;
      if (element.Kind == TextType::PureKanji) expected += u"(" + element.HiraganaReading() + u")";
    }
    FUZZ_CHECK(!writerFailed && written == expected, context() + "\nwritten: " + Printable(written));
  } catch (const std::out_of_range& e) {
    // The kind's error; an empty surface may be reported first, but not as this.
    FUZZ_CHECK(writerFailed, context() + "\nthe writer wrote what the division refused");
    FUZZ_CHECK(!validKind, context() + "\nout_of_range: " + e.what());
    FUZZ_CHECK(std::string(e.what()).find("type") != std::string::npos, context() + "\n" + e.what());
  } catch (const std::logic_error& e) {
    FUZZ_CHECK(writerFailed, context() + "\nthe writer wrote what the division refused");
    FUZZ_CHECK(surface.empty(), context() + "\nlogic_error: " + e.what());
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, context() + "\nunexpected exception: " + e.what());
  }
  return 0;
}
