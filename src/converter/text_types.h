#pragma once

namespace furigana {

// Kind of a piece of text, by the scripts it holds.
enum class TextType : int { PureKanji = 0, KanjiKanaMixed = 1, PureKana = 2, Others = 3 };

// Romanisation system of the romaji forms.
enum class RomajiSystem : int { Nippon = 0, Passport = 1, Hepburn = 2 };

// Output script of a conversion.
enum class To : int { Hiragana = 0, Katakana = 1, Romaji = 2 };

// Output layout of a conversion.
enum class Mode : int { Plain = 0, Spaced = 1, Okurigana = 2, Furigana = 3 };

}  // namespace furigana
