#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/mecab_ipadic_node.h"
#include "converter/arena.h"
#include "converter/japanese_element.h"
#include "converter/text_types.h"

namespace furigana {

// The elements of one morpheme, in surface order, with the morpheme's
// part-of-speech fields. The division is the list itself; its elements are
// kept in the arena it is given, or on the heap.
class Division : public std::vector<JapaneseElement, ArenaAllocator<JapaneseElement>> {
 public:
  // Lays the morpheme's reading (field 7) and pronunciation (field 8) over its
  // surface; a surrogate pair is one character and is never split, and
  // variation selectors stay in the element of the character before them
  // without taking any of the reading. Throws
  // std::logic_error for an empty surface and std::out_of_range (naming
  // "type") for a kind outside TextType. The arena must outlive the division.
  Division(MeCabIpaDicNode& node, TextType type, RomajiSystem system, Arena* arena = nullptr);

  // The same from a morpheme's surface and its feature bytes (NUL-terminated
  // UTF-8, or null for none), as the tagger's walk hands them over; the bytes
  // must stay valid while the division's part of speech may be read.
  Division(std::u16string_view surface, const char* featureBytes, TextType type, RomajiSystem system,
           Arena* arena = nullptr);

  // The same from the pieces of a morpheme, for callers without a node; its
  // part-of-speech fields are empty.
  Division(std::u16string_view surface, std::u16string_view reading, std::u16string_view pronunciation,
           TextType type, RomajiSystem system);

  // The elements that Division(surface, featureBytes, type, system) holds,
  // written as the okurigana layout writes them, without making them: each
  // element's text, and after an element of kind PureKanji the opening
  // delimiter, its reading in hiragana or katakana (`to`) and the closing
  // delimiter. Throws what that constructor throws, and
  // std::invalid_argument for the script Romaji, whose readings it does not
  // write. What it wrote before a failure stays in out.
  static void AppendOkurigana(std::u16string& out, std::u16string_view surface, const char* featureBytes,
                              TextType type, RomajiSystem system, To to, std::u16string_view open,
                              std::u16string_view close);

  // The same from the pieces of a morpheme, as the constructor from them
  // would hold its elements.
  static void AppendOkurigana(std::u16string& out, std::u16string_view surface, std::u16string_view reading,
                              std::u16string_view pronunciation, TextType type, RomajiSystem system, To to,
                              std::u16string_view open, std::u16string_view close);

  // The hiragana readings of the elements as they are now, joined.
  std::u16string HiraReading() const;
  // The same, appended to out.
  void AppendHiraReading(std::u16string& out) const;

  // Feature fields 0 to 3 of the morpheme, read from its feature at every
  // call (no step of a conversion reads them), so with the node's lifetime
  // rule: a division made from a node of the tagger reads the dictionary's
  // bytes, and is read while the tagger is open. Empty without a node.
  std::u16string PartOfSpeech() const { return PartOfSpeechField(0); }
  std::u16string PartOfSpeechDetail1() const { return PartOfSpeechField(1); }
  std::u16string PartOfSpeechDetail2() const { return PartOfSpeechField(2); }
  std::u16string PartOfSpeechDetail3() const { return PartOfSpeechField(3); }

  // The last character of the surface, selectors aside, is a small tsu.
  bool EndsInSmallTsu = false;

  // A kana that fixes where the reading splits; the small ヶ and ケ, read
  // variously (か, が, こ, け), cannot.
  static bool IsAnchorKana(char16_t c) noexcept;

 private:
  void AddElements(std::u16string_view surface, std::u16string_view reading, std::u16string_view pronunciation,
                   TextType type, RomajiSystem system);

  std::u16string PartOfSpeechField(std::size_t index) const;

  // The node's feature, whose fields 0 to 3 are the part of speech.
  const char* featureBytes_ = nullptr;
};

}  // namespace furigana
