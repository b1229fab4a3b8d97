#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace furigana {

// Splits a feature string at commas, honouring double quotes; never fails and
// always yields at least one field.
std::vector<std::u16string> SplitCsvRow(std::u16string_view text);

// The fields of a feature string as UTF-8, split once when made: for a
// feature without quotes (every entry of the dictionary) views of its own
// bytes, found without the heap; otherwise the unquoted fields, copied. The
// feature's bytes must outlive it.
class FeatureFieldBytes {
 public:
  // featureBytes: NUL-terminated UTF-8, or null for a feature of no fields.
  explicit FeatureFieldBytes(const char* featureBytes);

  std::size_t Count() const noexcept { return count_; }

  // The field at index, "" at or past the end.
  std::string_view At(std::size_t index) const noexcept {
    if (index >= count_) return {};
    if (!owned_.empty()) return owned_[index];
    return std::string_view(bytes_ + starts_[index], starts_[index + 1] - 1 - starts_[index]);
  }

 private:
  // The dictionary's features have 7 or 9 fields; where each starts is kept
  // here, so that splitting one allocates nothing.
  static constexpr std::size_t kInlineFieldCount = 12;

  // For a feature of more fields than fit inline.
  void CutIntoOwnedFields(std::string_view feature);

  const char* bytes_ = nullptr;
  std::size_t count_ = 0;
  // Start of each field in the bytes, and one past the end of the last, for
  // features that fit inline; only the first count_ + 1 are set.
  std::array<std::uint32_t, kInlineFieldCount + 1> starts_;
  // Every field, for quoted features and those of many fields; empty otherwise.
  std::vector<std::string> owned_;
};

// Fields 7 and 8 of a feature of the IPA dictionary, its reading and its
// pronunciation, as FeatureFieldBytes gives them. An entry of the dictionary
// has nine fields without quotes, and these two are the last: they are found
// from the end, by counting the commas rather than placing each one. Any
// other feature is split by FeatureFieldBytes. The feature's bytes must
// outlive it.
class ReadingFieldBytes {
 public:
  // featureBytes: NUL-terminated UTF-8, or null for a feature of no fields.
  explicit ReadingFieldBytes(const char* featureBytes);

  std::string_view Reading() const noexcept { return reading_; }
  std::string_view Pronunciation() const noexcept { return pronunciation_; }

 private:
  std::string_view reading_;
  std::string_view pronunciation_;
  // The fields of a feature of another shape, which the views may point into.
  std::optional<FeatureFieldBytes> split_;
};

// What the system reads of a best-path morpheme: the stretch of the line it
// covers and its dictionary feature string, decoded only when first asked for.
class MeCabNodeBase {
 public:
  // featureBytes (NUL-terminated UTF-8, or null for none) is not copied: it
  // points into the opened dictionary, which outlives every node that the
  // tagger hands out while it is open.
  MeCabNodeBase(std::u16string surface, const char* featureBytes);

  const std::u16string& Surface() const noexcept { return surface_; }

  // The feature string, or nothing when the node carries no feature bytes.
  const std::optional<std::u16string>& Feature();

  // The feature as the node was given it: UTF-8, NUL-terminated, or null.
  const char* FeatureBytes() const noexcept { return featureBytes_; }

 private:
  std::u16string surface_;
  const char* featureBytes_;
  std::optional<std::u16string> feature_;
  bool featureDecoded_ = false;
};

// A morpheme of the IPA dictionary, whose feature fields are read by index.
// A node is read by one thread at a time.
class MeCabIpaDicNode : public MeCabNodeBase {
 public:
  using MeCabNodeBase::MeCabNodeBase;

  // The field at index, "" at or past the end; a negative index throws
  // std::out_of_range. The feature string is split once, on first use, and
  // each field is decoded once, on its first read.
  const std::u16string& GetFeatureAt(int index);

  // The same field as UTF-8, undecoded: for a feature without quotes (every
  // entry of the dictionary) a view of the dictionary's own bytes, valid while
  // the tagger that made the node is open; otherwise a view of the node's copy
  // of the unquoted field, valid while the node lives. Same indexes and errors
  // as GetFeatureAt.
  std::string_view GetFeatureBytesAt(int index) {
    const FeatureFieldBytes& fields = Fields();
    if (index < 0) ThrowNegativeIndex(index);
    return fields.At(static_cast<std::size_t>(index));
  }

 private:
  const FeatureFieldBytes& Fields() {
    if (!fields_) fields_.emplace(FeatureBytes());
    return *fields_;
  }
  [[noreturn]] static void ThrowNegativeIndex(int index);

  std::optional<FeatureFieldBytes> fields_;
  // Decoded fields, made on the first GetFeatureAt.
  std::vector<std::optional<std::u16string>> decoded_;
};

}  // namespace furigana
