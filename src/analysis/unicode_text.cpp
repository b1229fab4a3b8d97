#include "analysis/unicode_text.h"

#include <cstdint>
#include <cstring>

#include "platform/text.h"

namespace furigana {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Eight bytes read at once; JSON bodies and markup are mostly ASCII.
constexpr std::size_t kAsciiBlock = 8;

bool IsAsciiBlock(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080u) == 0;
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
      if (n - i >= kAsciiBlock && IsAsciiBlock(in + i)) {
        for (std::size_t k = 0; k < kAsciiBlock; ++k) p[k] = in[i + k];
        p += kAsciiBlock;
        i += kAsciiBlock;
        continue;
      }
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
      *p++ = static_cast<char16_t>(kReplacementCharacter);
      ++i;
      continue;
    }
    char32_t cp = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (in[i + k] & 0x3F);
    p = EncodeUtf16(cp, p);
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
    } else if (IsSurrogatePairAt(text, i)) {
      p = EncodeUtf8(CombineSurrogates(c, text[i + 1]), p);
      ++i;
    } else {
      p = EncodeUtf8(c, p);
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
