#pragma once

// The text primitives every layer uses: UTF-16 surrogates, encoding one code
// point as UTF-8, and ASCII case. Each is written here once; the layers build
// their conversions on them (the UTF-8 <-> UTF-16 strings of the analysis,
// the charset decoder of the HTTP library, the JSON writer of the service).
// Comparing ASCII without regard to case is boost::beast::iequals.

#include <cstddef>
#include <string>
#include <string_view>

namespace furigana {

// What a decoder writes in place of input that encodes no character.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool IsHighSurrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool IsSurrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDFFF; }

// Whether a high surrogate at `at` is followed by a low one: the two units
// are one character outside the Basic Multilingual Plane.
constexpr bool IsSurrogatePairAt(std::u16string_view text, std::size_t at) noexcept {
  return at + 1 < text.size() && IsHighSurrogate(text[at]) && IsLowSurrogate(text[at + 1]);
}

// The code point of a high and a low surrogate.
constexpr char32_t CombineSurrogates(char16_t high, char16_t low) noexcept {
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
}

// Writes a code point up to U+10FFFF at `out` as one UTF-16 unit, or as a
// pair of surrogates above U+FFFF, and returns the position after it.
constexpr char16_t* EncodeUtf16(char32_t codePoint, char16_t* out) noexcept {
  if (codePoint < 0x10000) {
    *out++ = static_cast<char16_t>(codePoint);
    return out;
  }
  const char32_t offset = codePoint - 0x10000;
  *out++ = static_cast<char16_t>(0xD800 + (offset >> 10));
  *out++ = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
  return out;
}

// The most bytes EncodeUtf8 writes for one code point.
inline constexpr std::size_t kMaxUtf8Bytes = 4;

// Writes the UTF-8 form of a code point up to U+10FFFF at `out`, which has
// room for kMaxUtf8Bytes, and returns the position after it. A lone surrogate
// is written in the generalised three-byte form, so that a round trip through
// UTF-8 keeps every UTF-16 unit.
constexpr char* EncodeUtf8(char32_t codePoint, char* out) noexcept {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return out + 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return out + 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return out + 3;
  }
  out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return out + 4;
}

// Appends the UTF-8 form of a code point, as EncodeUtf8 writes it.
inline void AppendUtf8(char32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
    return;
  }
  char encoded[kMaxUtf8Bytes];
  out.append(encoded, static_cast<std::size_t>(EncodeUtf8(codePoint, encoded) - encoded));
}

constexpr bool IsAsciiHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII letters lowered, every other byte as it is: for protocol tokens,
// paths and setting keys, never for text of a user's language.
constexpr char ToLowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerAscii(std::string_view text);

}  // namespace furigana
