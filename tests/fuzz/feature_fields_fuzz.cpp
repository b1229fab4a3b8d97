// Splits arbitrary feature strings and reads arbitrary fields of a node.
//
// Input layout: byte 0 chooses how the rest becomes UTF-16 for SplitCsvRow:
// even, one code unit per byte (quotes and commas come up often); odd, one
// code unit per two bytes, little-endian. The rest, cut at its first NUL, is
// also a node's feature bytes, as the dictionary would hand them over.

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/mecab_ipadic_node.h"
#include "analysis/unicode_text.h"
#include "fuzz_support.h"

namespace furigana::fuzz {
namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kComma = u',';
constexpr int kIndexesPastTheEnd = 3;

std::u16string UnitsOf(std::string_view bytes, bool wide) {
  std::u16string units;
  if (!wide) {
    for (char byte : bytes) units.push_back(static_cast<unsigned char>(byte));
    return units;
  }
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return units;
}

std::u16string Join(const std::vector<std::u16string>& fields) {
  std::u16string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined.push_back(kComma);
    joined += fields[i];
  }
  return joined;
}

std::u16string WithoutQuotesAndCommas(std::u16string_view text) {
  std::u16string kept;
  for (char16_t c : text) {
    if (c != kQuote && c != kComma) kept.push_back(c);
  }
  return kept;
}

void CheckSplit(std::u16string_view text) {
  const std::vector<std::u16string> fields = SplitCsvRow(text);
  const auto context = [&] { return "text: " + Printable(text); };  // built only for a failure's message
  FUZZ_CHECK(!fields.empty(), context());
  if (text.find(kQuote) == std::u16string_view::npos) {
    FUZZ_CHECK(Join(fields) == text, context() + "\njoined: " + Printable(Join(fields)));
  }
  // Quotes and commas are the only characters the split may drop or add; every
  // other one comes through once, in its place.
  std::u16string ordinary;
  for (const auto& field : fields) ordinary += WithoutQuotesAndCommas(field);
  FUZZ_CHECK(ordinary == WithoutQuotesAndCommas(text), context() + "\nordinary characters: " + Printable(ordinary));
}

bool ThrowsOutOfRange(MeCabIpaDicNode& node, int index) {
  try {
    node.GetFeatureAt(index);
  } catch (const std::out_of_range&) {
    return true;
  }
  return false;
}

void CheckNode(std::string_view featureBytes) {
  const std::string feature(featureBytes.substr(0, featureBytes.find('\0')));
  const std::vector<std::u16string> fields = SplitCsvRow(ToUtf16(feature));
  const auto context = [&] { return "feature: " + Printable(feature); };

  MeCabIpaDicNode node(u"x", feature.c_str());
  MeCabIpaDicNode asBytes(u"x", feature.c_str());
  MeCabIpaDicNode bare(u"x", nullptr);
  // A negative index first, before any field was read, then again after.
  FUZZ_CHECK(ThrowsOutOfRange(node, -1), context());
  const int past = static_cast<int>(fields.size()) + kIndexesPastTheEnd;
  for (int index = 0; index <= past; ++index) {
    const std::u16string& field = node.GetFeatureAt(index);
    const std::u16string expected = static_cast<std::size_t>(index) < fields.size() ? fields[index] : u"";
    FUZZ_CHECK(field == expected, context() + "\nindex " + std::to_string(index) + ": " + Printable(field));
    // The undecoded field, which the divisions read, decodes to the same text.
    const std::u16string decoded = ToUtf16(asBytes.GetFeatureBytesAt(index));
    FUZZ_CHECK(decoded == expected, context() + "\nbytes at index " + std::to_string(index) + ": " + Printable(decoded));
    FUZZ_CHECK(bare.GetFeatureAt(index).empty(), "a node without a feature string");
  }
  // The reading and pronunciation found from the end are fields 7 and 8.
  const ReadingFieldBytes reading(feature.c_str());
  FUZZ_CHECK(ToUtf16(reading.Reading()) == node.GetFeatureAt(7), context() + "\nreading: " + Printable(reading.Reading()));
  FUZZ_CHECK(ToUtf16(reading.Pronunciation()) == node.GetFeatureAt(8),
             context() + "\npronunciation: " + Printable(reading.Pronunciation()));
  FUZZ_CHECK(node.GetFeatureAt(INT_MAX).empty(), context());
  FUZZ_CHECK(ThrowsOutOfRange(node, INT_MIN), context());
  FUZZ_CHECK(ThrowsOutOfRange(bare, -1), "a node without a feature string");
}

}  // namespace
}  // namespace furigana::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace furigana::fuzz;
  ByteCursor cursor(data, size);
  const bool wide = cursor.Byte() & 1;
  const std::string_view rest = cursor.Rest();
  CheckSplit(UnitsOf(rest, wide));
  CheckNode(rest);
  return 0;
}
