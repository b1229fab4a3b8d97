#include "converter/japanese_element.h"

#include "converter/utilities.h"

namespace furigana {

JapaneseElement::JapaneseElement(std::u16string text, std::u16string reading, std::u16string pronunciation,
                                 TextType kind, RomajiSystem system)
    : Surface(std::move(text)), KatakanaReading(std::move(reading)), KatakanaPronunciation(std::move(pronunciation)),
      Kind(kind) {
  if (kind == TextType::Others) {
    // Neither kanji nor kana: the text stands for itself in every script.
    HiraganaReading = KatakanaReading;
    RomajiReading = KatakanaReading;
    HiraganaPronunciation = KatakanaPronunciation;
    RomajiPronunciation = KatakanaPronunciation;
    return;
  }
  HiraganaReading = Utilities::ToRawHiragana(KatakanaReading);
  RomajiReading = Utilities::ToRawRomaji(KatakanaReading, system);
  // Most words are pronounced as they are read; their forms are the same.
  if (KatakanaPronunciation == KatakanaReading) {
    HiraganaPronunciation = HiraganaReading;
    RomajiPronunciation = RomajiReading;
  } else {
    HiraganaPronunciation = Utilities::ToRawHiragana(KatakanaPronunciation);
    RomajiPronunciation = Utilities::ToRawRomaji(KatakanaPronunciation, system);
  }
}

}  // namespace furigana
