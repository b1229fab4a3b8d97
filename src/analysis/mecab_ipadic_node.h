#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace furigana {

// Splits a feature string at commas, honouring double quotes; never fails and
// always yields at least one field.
std::vector<std::u16string> SplitCsvRow(std::u16string_view text);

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

 protected:
  const char* FeatureBytes() const noexcept { return featureBytes_; }

 private:
  std::u16string surface_;
  const char* featureBytes_;
  std::optional<std::u16string> feature_;
  bool featureDecoded_ = false;
};

// A morpheme of the IPA dictionary, whose feature fields are read by index.
class MeCabIpaDicNode : public MeCabNodeBase {
 public:
  using MeCabNodeBase::MeCabNodeBase;

  // The field at index, "" at or past the end; a negative index throws
  // std::out_of_range. The feature string is split once, on first use.
  const std::u16string& GetFeatureAt(int index);

 private:
  // A field as cut from the dictionary's bytes, decoded when first read: the
  // converter reads six of the nine fields, and decoding is most of the cost
  // of reading them.
  struct Field {
    std::string_view Bytes;
    std::u16string Text;
    bool Decoded = false;
  };

  void SplitFields();

  bool split_ = false;
  std::vector<Field> fields_;
};

}  // namespace furigana
