#include "analysis/mecab_ipadic_node.h"

#include <bit>
#include <limits>
#include <stdexcept>
#include <utility>

#include "analysis/unicode_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace furigana {
namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kComma = u',';
constexpr std::size_t kInitialFieldCapacity = 32;
constexpr std::size_t kInitialBufferCapacity = 16;

enum class CsvState { Normal, AfterLeftWQuote, InsideWQuote, AfterRightWQuote };

// Calls onComma with the place of every comma of the feature, in order, and
// returns whether it holds a double quote. Sixteen bytes at a time where the
// processor has the instructions: the split is most of what reading a node's
// fields costs, and a feature is some seventy bytes.
template <class OnComma>
bool ScanFeature(std::string_view feature, OnComma&& onComma) {
  bool quoted = false;
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr std::size_t kBlock = sizeof(__m128i);
  const __m128i commas = _mm_set1_epi8(',');
  const __m128i quotes = _mm_set1_epi8('"');
  // Marks the commas and quotes of the block that starts at `start`, from
  // its unit `from` on.
  const auto scan = [&](std::size_t start, unsigned from) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(feature.data() + start));
    const unsigned fresh = ~0u << from;
    quoted |= (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, quotes))) & fresh) != 0;
    auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, commas))) & fresh;
    for (; found != 0; found &= found - 1) onComma(start + static_cast<std::size_t>(std::countr_zero(found)));
  };
  for (; i + kBlock <= feature.size(); i += kBlock) scan(i, 0);
  // The rest as the last block of the feature, without what was scanned.
  if (i < feature.size() && feature.size() >= kBlock) {
    const std::size_t start = feature.size() - kBlock;
    scan(start, static_cast<unsigned>(i - start));
    return quoted;
  }
#endif
  for (; i < feature.size(); ++i) {
    if (feature[i] == ',') {
      onComma(i);
    } else if (feature[i] == '"') {
      quoted = true;
    }
  }
  return quoted;
}

#if defined(__SSE2__)
// The commas and whether a quote stands among the feature's bytes, sixteen at
// a time and without a branch for each comma: how many commas there are, and
// the mask of those in the last sixteen bytes (bit i: byte size - 16 + i).
struct CommaCount {
  std::size_t commas;
  unsigned lastBlockCommas;
  bool quoted;
};

CommaCount CountCommas(std::string_view feature) {
  constexpr std::size_t kBlock = sizeof(__m128i);
  // A sliding window over this gives a mask that keeps the last n bytes of a block.
  alignas(16) static constexpr unsigned char kKeepLast[2 * kBlock] = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const __m128i commas = _mm_set1_epi8(',');
  const __m128i quotes = _mm_set1_epi8('"');
  __m128i counts = _mm_setzero_si128();  // each byte: commas met in that lane, at most 255 blocks' worth
  __m128i quoteSeen = _mm_setzero_si128();
  const auto load = [&](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(feature.data() + at));
  };
  std::size_t at = 0;
  for (; at + kBlock <= feature.size(); at += kBlock) {
    const __m128i block = load(at);
    counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(block, commas));
    quoteSeen = _mm_or_si128(quoteSeen, _mm_cmpeq_epi8(block, quotes));
  }
  const std::size_t lastStart = feature.size() - kBlock;
  const __m128i last = load(lastStart);
  const __m128i lastCommas = _mm_cmpeq_epi8(last, commas);
  if (at < feature.size()) {
    // The rest, read as the feature's last sixteen bytes without what was counted.
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepLast + (feature.size() - at)));
    counts = _mm_sub_epi8(counts, _mm_and_si128(lastCommas, keep));
    quoteSeen = _mm_or_si128(quoteSeen, _mm_and_si128(_mm_cmpeq_epi8(last, quotes), keep));
  }
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  const auto total = static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                     static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  return {total, static_cast<unsigned>(_mm_movemask_epi8(lastCommas)), _mm_movemask_epi8(quoteSeen) != 0};
}
#endif

const std::u16string& EmptyField() {
  static const std::u16string empty;
  return empty;
}

}  // namespace

std::vector<std::u16string> SplitCsvRow(std::u16string_view text) {
  std::vector<std::u16string> fields;
  fields.reserve(kInitialFieldCapacity);
  std::u16string buffer;
  buffer.reserve(kInitialBufferCapacity);
  auto endField = [&] {
    fields.push_back(buffer);
    buffer.clear();
  };

  CsvState state = CsvState::Normal;
  for (char16_t c : text) {
    switch (state) {
      case CsvState::Normal:
        if (c == kQuote) {
          state = CsvState::AfterLeftWQuote;
        } else if (c == kComma) {
          endField();
        } else {
          buffer.push_back(c);
        }
        break;
      case CsvState::AfterLeftWQuote:
        buffer.push_back(c);
        state = c == kQuote ? CsvState::Normal : CsvState::InsideWQuote;
        break;
      case CsvState::InsideWQuote:
        if (c == kQuote) {
          state = CsvState::AfterRightWQuote;
        } else {
          buffer.push_back(c);
        }
        break;
      case CsvState::AfterRightWQuote:
        if (c == kQuote) {
          buffer.push_back(c);
          state = CsvState::InsideWQuote;
        } else if (c == kComma) {
          endField();
          state = CsvState::Normal;
        } else {
          buffer.push_back(c);
          state = CsvState::Normal;
        }
        break;
    }
  }
  fields.push_back(std::move(buffer));
  return fields;
}

FeatureFieldBytes::FeatureFieldBytes(const char* featureBytes) : bytes_(featureBytes) {
  if (!bytes_) return;
  const std::string_view feature(bytes_);
  // Without quotes the rule comes down to cutting at every comma, and since a
  // comma is ASCII it can be cut in the UTF-8 bytes.
  std::size_t count = 1;
  starts_[0] = 0;
  const bool quoted = ScanFeature(feature, [&](std::size_t comma) {
    if (count < kInlineFieldCount) starts_[count] = static_cast<std::uint32_t>(comma + 1);
    ++count;
  });
  if (quoted) {
    // Quoted fields need the full rule; no entry of the dictionary has one.
    for (const auto& field : SplitCsvRow(ToUtf16(feature))) owned_.push_back(ToUtf8(field));
    count_ = owned_.size();
    return;
  }
  if (count > kInlineFieldCount || feature.size() >= std::numeric_limits<std::uint32_t>::max()) {
    CutIntoOwnedFields(feature);
    return;
  }
  count_ = count;
  // As if a comma followed the last field: every field ends one before the
  // next one starts.
  starts_[count] = static_cast<std::uint32_t>(feature.size() + 1);
}

void FeatureFieldBytes::CutIntoOwnedFields(std::string_view feature) {
  for (std::size_t start = 0;;) {
    const std::size_t comma = feature.find(',', start);
    owned_.emplace_back(feature.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  count_ = owned_.size();
}

MeCabNodeBase::MeCabNodeBase(std::u16string surface, const char* featureBytes)
    : surface_(std::move(surface)), featureBytes_(featureBytes) {}

ReadingFieldBytes::ReadingFieldBytes(const char* featureBytes) {
#if defined(__SSE2__)
  constexpr std::size_t kBlock = sizeof(__m128i);
  // Lanes count to 255 at most: a feature of more blocks goes the long way.
  constexpr std::size_t kMostCountedBytes = 255 * kBlock;
  constexpr std::size_t kCommasOfAnEntry = 8;
  const std::string_view feature = featureBytes ? std::string_view(featureBytes) : std::string_view();
  if (feature.size() >= kBlock && feature.size() <= kMostCountedBytes) {
    const CommaCount count = CountCommas(feature);
    if (count.commas == kCommasOfAnEntry && !count.quoted) {
      // The last two commas, from the end a block at a time; the first block
      // looked at is the one that counting ended with.
      std::size_t commaAt[2];
      int found = 0;
      std::size_t blockStart = feature.size() - kBlock;
      unsigned marks = count.lastBlockCommas;
      for (;;) {
        for (; marks != 0 && found < 2; ++found) {
          const int last = std::bit_width(marks) - 1;
          commaAt[found] = blockStart + static_cast<std::size_t>(last);
          marks &= ~(1u << last);
        }
        // Eight commas are there to find; the start is never passed.
        if (found == 2 || blockStart == 0) break;
        // The block before, without what the one after it has shown.
        const std::size_t seenFrom = blockStart;
        blockStart = blockStart >= kBlock ? blockStart - kBlock : 0;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(feature.data() + blockStart));
        marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(',')))) &
                ((1u << (seenFrom - blockStart)) - 1);
      }
      if (found == 2) {
        reading_ = feature.substr(commaAt[1] + 1, commaAt[0] - commaAt[1] - 1);
        pronunciation_ = feature.substr(commaAt[0] + 1);
        return;
      }
    }
  }
#endif
  constexpr std::size_t kReadingField = 7;
  constexpr std::size_t kPronunciationField = 8;
  const FeatureFieldBytes& fields = split_.emplace(featureBytes);
  reading_ = fields.At(kReadingField);
  pronunciation_ = fields.At(kPronunciationField);
}

const std::optional<std::u16string>& MeCabNodeBase::Feature() {
  if (!featureDecoded_) {
    if (featureBytes_) feature_ = ToUtf16(featureBytes_);
    featureDecoded_ = true;
  }
  return feature_;
}

void MeCabIpaDicNode::ThrowNegativeIndex(int index) {
  throw std::out_of_range("feature index must not be negative: " + std::to_string(index));
}

const std::u16string& MeCabIpaDicNode::GetFeatureAt(int index) {
  const FeatureFieldBytes& fields = Fields();
  if (index < 0) ThrowNegativeIndex(index);
  const auto at = static_cast<std::size_t>(index);
  if (at >= fields.Count()) return EmptyField();
  if (decoded_.empty()) decoded_.resize(fields.Count());
  std::optional<std::u16string>& field = decoded_[at];
  if (!field) field = ToUtf16(fields.At(at));
  return *field;
}

}  // namespace furigana
