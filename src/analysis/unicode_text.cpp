#include "analysis/unicode_text.h"

namespace furigana {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Writes one code point at p and returns the position after it.
char* PutCodePoint(char32_t cp, char* p) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

// Length of the well-formed sequence at p (1 to 4), or 0 when it is not one.
// Surrogate code points in the three-byte form are accepted on purpose.
int SequenceLength(const unsigned char* p, std::size_t available) {
  unsigned char b = p[0];
  int length = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (length == 0 || static_cast<std::size_t>(length) > available) return 0;
  for (int k = 1; k < length; ++k) {
    if (!IsContinuation(p[k])) return 0;
  }
  if (length == 3 && b == 0xE0 && p[1] < 0xA0) return 0;                   // overlong
  if (length == 4 && ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] >= 0x90))) return 0;  // overlong or past U+10FFFF
  return length;
}

// Decodes the bytes into units starting at p, which has room for one unit per
// byte, and returns the position after the last unit written.
char16_t* DecodeUtf8(std::string_view bytes, char16_t* p) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = in[i];
    if (b < 0x80) {
      *p++ = b;
      ++i;
      continue;
    }
    // Kana and kanji: three bytes, by far the most frequent sequence here.
    if ((b & 0xF0) == 0xE0 && i + 2 < n && IsContinuation(in[i + 1]) && IsContinuation(in[i + 2])) {
      char16_t unit = static_cast<char16_t>(((b & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F));
      if (unit >= 0x800) {
        *p++ = unit;
        i += 3;
        continue;
      }
    }
    int length = SequenceLength(in + i, n - i);
    if (length == 0) {
      *p++ = kReplacement;
      ++i;
      continue;
    }
    char32_t cp = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (in[i + k] & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *p++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *p++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *p++ = static_cast<char16_t>(cp);
    }
    i += static_cast<std::size_t>(length);
  }
  return p;
}

// Texts up to this many bytes (a feature field, a word) are decoded on the
// stack first, so that the string is made at its final length: one that
// fits the string's own buffer allocates nothing, where decoding in place
// would size it by its bytes, three times its units for kana and kanji.
constexpr std::size_t kStackDecodeBytes = 256;

}  // namespace

void AppendUtf16AsUtf8(std::u16string_view text, std::string& out) {
  std::size_t start = out.size();
  out.resize(start + text.size() * 3);
  char* p = out.data() + start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      p = PutCodePoint(cp, p);
      ++i;
    } else {
      p = PutCodePoint(c, p);
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void AppendUtf8AsUtf16(std::string_view bytes, std::u16string& out) {
  // Never more units than bytes.
  std::size_t start = out.size();
  out.resize(start + bytes.size());
  char16_t* end = DecodeUtf8(bytes, out.data() + start);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  AppendUtf16AsUtf8(text, out);
  return out;
}

std::size_t DecodeUtf8Into(std::string_view bytes, char16_t* units) {
  return static_cast<std::size_t>(DecodeUtf8(bytes, units) - units);
}

std::u16string ToUtf16(std::string_view bytes) {
  if (bytes.size() <= kStackDecodeBytes) {
    char16_t units[kStackDecodeBytes];
    return std::u16string(units, static_cast<std::size_t>(DecodeUtf8(bytes, units) - units));
  }
  std::u16string out;
  AppendUtf8AsUtf16(bytes, out);
  return out;
}

}  // namespace furigana
