#pragma once

#include <string>
#include <string_view>

#include "converter/text_types.h"

namespace furigana {

// One piece of a morpheme's written form with its reading and pronunciation in
// every script. Only the reading and pronunciation as given are kept; the
// hiragana and romaji forms are made from them when asked for, so an element
// costs only the forms that its reader uses (a conversion to hiragana makes
// no romaji at all).
class JapaneseElement {
 public:
  // Throws std::out_of_range (naming the value) for a system without a romaji
  // table when the element has romaji forms to make, as making them would.
  JapaneseElement(std::u16string_view text, std::u16string_view reading, std::u16string_view pronunciation,
                  TextType kind, RomajiSystem system);
  // An element pronounced as it is read.
  JapaneseElement(std::u16string_view text, std::u16string_view reading, TextType kind, RomajiSystem system);

  // The reading and pronunciation as given (katakana for every kind but Others).
  const std::u16string& KatakanaReading() const noexcept { return katakanaReading_; }
  const std::u16string& KatakanaPronunciation() const noexcept {
    return pronouncedAsRead_ ? katakanaReading_ : katakanaPronunciation_;
  }

  // Others: the reading or pronunciation as given. Any other kind: its
  // hiragana (Utilities::ToRawHiragana), or its romaji in the element's system
  // (Utilities::ToRawRomaji). Made at every call.
  std::u16string HiraganaReading() const;
  std::u16string HiraganaPronunciation() const;
  std::u16string RomajiReading() const;
  std::u16string RomajiPronunciation() const;

  // Appends HiraganaReading() to out, without a string of its own.
  void AppendHiraganaReading(std::u16string& out) const;

  std::u16string Surface;
  TextType Kind;

 private:
  std::u16string Hiragana(const std::u16string& katakana) const;
  std::u16string Romaji(const std::u16string& katakana) const;

  std::u16string katakanaReading_;
  std::u16string katakanaPronunciation_;  // empty when pronouncedAsRead_
  RomajiSystem system_;
  bool pronouncedAsRead_;
};

}  // namespace furigana
