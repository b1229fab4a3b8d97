#include "converter/japanese_element.h"

#include "converter/romaji_tables.h"
#include "converter/utilities.h"

namespace furigana {
namespace {

// A system without a table fails the element when it is made, as making its
// romaji forms would, and not when they are first asked for.
void CheckRomajiSystem(TextType kind, RomajiSystem system, bool hasSound) {
  if (kind != TextType::Others && hasSound) (void)RomajiTables::For(system);
}

}  // namespace

JapaneseElement::JapaneseElement(std::u16string_view text, std::u16string_view reading,
                                 std::u16string_view pronunciation, TextType kind, RomajiSystem system)
    : Surface(text),
      Kind(kind),
      katakanaReading_(reading),
      system_(system),
      pronouncedAsRead_(pronunciation.size() == reading.size() &&
                        (pronunciation.data() == reading.data() || pronunciation == reading)) {
  // Most words are pronounced as they are read; they keep one copy.
  if (!pronouncedAsRead_) katakanaPronunciation_ = pronunciation;
  CheckRomajiSystem(kind, system, !reading.empty() || !pronunciation.empty());
}

JapaneseElement::JapaneseElement(std::u16string_view text, std::u16string_view reading, TextType kind,
                                 RomajiSystem system)
    : Surface(text), Kind(kind), katakanaReading_(reading), system_(system), pronouncedAsRead_(true) {
  CheckRomajiSystem(kind, system, !reading.empty());
}

// Neither kanji nor kana: the text stands for itself in every script.
std::u16string JapaneseElement::Hiragana(const std::u16string& katakana) const {
  return Kind == TextType::Others ? katakana : Utilities::ToRawHiragana(katakana);
}

std::u16string JapaneseElement::Romaji(const std::u16string& katakana) const {
  return Kind == TextType::Others ? katakana : Utilities::ToRawRomaji(katakana, system_);
}

std::u16string JapaneseElement::HiraganaReading() const { return Hiragana(katakanaReading_); }
std::u16string JapaneseElement::HiraganaPronunciation() const { return Hiragana(KatakanaPronunciation()); }
std::u16string JapaneseElement::RomajiReading() const { return Romaji(katakanaReading_); }
std::u16string JapaneseElement::RomajiPronunciation() const { return Romaji(KatakanaPronunciation()); }

void JapaneseElement::AppendHiraganaReading(std::u16string& out) const {
  if (Kind == TextType::Others) {
    out += katakanaReading_;
  } else {
    Utilities::AppendRawHiragana(katakanaReading_, out);
  }
}

}  // namespace furigana
