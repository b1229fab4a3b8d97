#include "analysis/mecab_ipadic_node.h"

#include <algorithm>
#include <stdexcept>

#include "analysis/unicode_text.h"

namespace furigana {
namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kComma = u',';
constexpr std::size_t kInitialFieldCapacity = 32;
constexpr std::size_t kInitialBufferCapacity = 16;

enum class CsvState { Normal, AfterLeftWQuote, InsideWQuote, AfterRightWQuote };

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

MeCabNodeBase::MeCabNodeBase(std::u16string surface, const char* featureBytes)
    : surface_(std::move(surface)), featureBytes_(featureBytes) {}

const std::optional<std::u16string>& MeCabNodeBase::Feature() {
  if (!featureDecoded_) {
    if (featureBytes_) feature_ = ToUtf16(featureBytes_);
    featureDecoded_ = true;
  }
  return feature_;
}

void MeCabIpaDicNode::SplitFields() {
  split_ = true;
  const char* bytes = FeatureBytes();
  if (!bytes) return;
  std::string_view feature(bytes);
  if (feature.find('"') != std::string_view::npos) {
    // Quoted fields need the full rule; no entry of the dictionary has one.
    for (auto& text : SplitCsvRow(*Feature())) fields_.push_back({{}, std::move(text), true});
    return;
  }
  // Without quotes the rule comes down to cutting at every comma, and since a
  // comma is ASCII it can be cut in the UTF-8 bytes.
  fields_.reserve(static_cast<std::size_t>(std::count(feature.begin(), feature.end(), ',')) + 1);
  std::size_t start = 0;
  for (std::size_t comma; (comma = feature.find(',', start)) != std::string_view::npos; start = comma + 1) {
    fields_.push_back({feature.substr(start, comma - start), {}, false});
  }
  fields_.push_back({feature.substr(start), {}, false});
}

const std::u16string& MeCabIpaDicNode::GetFeatureAt(int index) {
  if (!split_) SplitFields();
  if (index >= 0 && static_cast<std::size_t>(index) >= fields_.size()) return EmptyField();
  if (index < 0) throw std::out_of_range("feature index must not be negative: " + std::to_string(index));
  Field& field = fields_[static_cast<std::size_t>(index)];
  if (!field.Decoded) {
    field.Text = ToUtf16(field.Bytes);
    field.Decoded = true;
  }
  return field.Text;
}

}  // namespace furigana
