#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace furigana {

// UTF-8 <-> UTF-16 at the edges of the system. A lone surrogate is carried in
// the generalised three-byte form both ways, so a round trip never loses a code
// unit; bytes that are not UTF-8 decode to U+FFFD each.
void AppendUtf16AsUtf8(std::u16string_view text, std::string& out);
void AppendUtf8AsUtf16(std::string_view bytes, std::u16string& out);

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view bytes);

// Decodes the bytes into units, which has room for one unit per byte, and
// returns the number of units written.
std::size_t DecodeUtf8Into(std::string_view bytes, char16_t* units);

// A variation selector (U+FE00 to U+FE0F, one unit; U+E0100 to U+E01EF, a
// surrogate pair) picks a glyph of the character before it and means nothing
// apart from it: the analysis reads a line without its selectors, and wherever
// a character goes, the selectors after it go with it.

// Whether a variation selector may start with this unit: U+FE00 to U+FE0F, or
// the high half that U+E0100 to U+E01EF share. A quick test before the exact one.
constexpr bool MayStartVariationSelector(char16_t unit) noexcept { return (unit & 0xFFF0) == 0xFE00 || unit == 0xDB40; }

// The units of the variation selector that starts at `at`: 1 or 2, or 0 when
// none starts there or `at` is past the end.
constexpr std::size_t VariationSelectorLengthAt(std::u16string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return 0;
  const char16_t unit = text[at];
  if (unit >= 0xFE00 && unit <= 0xFE0F) return 1;
  // U+E0100 to U+E01EF: the high half DB40 and a low half from DD00 to DDEF.
  if (unit == 0xDB40 && at + 1 < text.size() && text[at + 1] >= 0xDD00 && text[at + 1] <= 0xDDEF) return 2;
  return 0;
}

// The units of the run of variation selectors that starts at `at` (0 for none).
constexpr std::size_t VariationSelectorsAt(std::u16string_view text, std::size_t at) noexcept {
  std::size_t run = 0;
  while (std::size_t length = VariationSelectorLengthAt(text, at + run)) run += length;
  return run;
}

// The units of the run of variation selectors that ends just before `end`
// (0 for none). Requires end <= text.size().
constexpr std::size_t VariationSelectorsBefore(std::u16string_view text, std::size_t end) noexcept {
  std::size_t at = end;
  for (;;) {
    // A selector of one unit just before, or one of two that ends there.
    if (at >= 1 && VariationSelectorLengthAt(text, at - 1) == 1) {
      at -= 1;
    } else if (at >= 2 && VariationSelectorLengthAt(text, at - 2) == 2) {
      at -= 2;
    } else {
      return end - at;
    }
  }
}

}  // namespace furigana
