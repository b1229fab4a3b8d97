#pragma once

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

}  // namespace furigana
