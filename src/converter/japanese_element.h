#pragma once

#include <string>

#include "converter/text_types.h"

namespace furigana {

// One piece of a morpheme's written form with its reading and pronunciation in
// every script. All forms are computed when the element is made.
struct JapaneseElement {
  JapaneseElement(std::u16string text, std::u16string reading, std::u16string pronunciation, TextType kind,
                  RomajiSystem system);

  std::u16string Surface;
  std::u16string HiraganaReading;
  std::u16string HiraganaPronunciation;
  std::u16string KatakanaReading;
  std::u16string KatakanaPronunciation;
  std::u16string RomajiReading;
  std::u16string RomajiPronunciation;
  TextType Kind;
};

}  // namespace furigana
