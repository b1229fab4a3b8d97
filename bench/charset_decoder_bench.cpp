// Cost of decoding a request body by its charset, side by side with the UTF-8
// pass-through, on the same Japanese text, fed in the server's 16 KiB pieces.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "http/charset_decoder.h"

namespace {

using furigana::http::CharsetDecoder;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 16 * 1024;  // what the server hands a body sink at once
// Time divides its total by this, so each figure is the mean over 20 rounds.
constexpr int kRounds = 20;

std::string Repeat(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}

// Each UTF-16 unit becomes low byte then high byte; for example 0x3042 gives 0x42 0x30, and a
// surrogate pair gives two such units.
std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::string Utf32Le(std::u32string_view text) {
  std::string bytes;
  for (const char32_t unit : text) {
    // Each code point becomes four bytes, least significant first; for example 0x1F3B5 gives B5 F3
    // 01 00.
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((unit >> shift) & 0xFF);
  }
  return bytes;
}

// Seconds per round of decoding `body` piece by piece.
double Time(const char* charset, const std::string& body, std::size_t& sink) {
  const auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    // A fresh decoder every round, so its creation is timed and no state from the last round
    // carries over.
    auto decoder = CharsetDecoder::ForCharset(charset);
    std::string out;
    // Reserving up front keeps the output string from regrowing inside the timed loop.
    out.reserve(body.size() * 2);
    // substr clamps the last piece, so a 40,000-byte body goes in as 16384, 16384 and 7232 bytes,
    // and a piece may end inside a character.
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      decoder->Decode(std::string_view(body).substr(at, kPiece), out);
    }
    decoder->Finish(out);
    // Adding every output size to sink, and printing it, keeps the decoding from being optimised
    // away.
    sink += out.size();
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
}

}  // namespace

int main() {
  constexpr std::size_t kLines = 40'000;
  std::u16string text16;
  std::u32string text32;
  for (std::size_t i = 0; i < kLines; ++i) {
    text16 += u"遙か彼方の夜風に吹かれて 歌う🎵\n";
    text32 += U"遙か彼方の夜風に吹かれて 歌う🎵\n";
  }
  const std::string utf16 = Utf16Le(text16);
  const std::string utf32 = Utf32Le(text32);
  std::string utf8;
  auto plain = CharsetDecoder::ForCharset("utf-16");
  // The UTF-8 body is the same text decoded from the UTF-16 bytes, so both sides carry the same
  // characters.
  plain->Decode(utf16, utf8);
  // "\x65" is written apart because "\xE9e" would be read as one hex escape; the text is repeated
  // to at least the UTF-8 body's length.
  const std::string latin1 = Repeat("caf\xE9 cr\xE8me br\xFBl\xE9\x65\n", utf8.size());

  std::size_t sink = 0;
  Time("utf-8", utf8, sink);  // warm up
  const double passThrough = Time("utf-8", utf8, sink);
  struct Row {
    const char* charset;
    const std::string* body;
  };
  const Row rows[] = {{"utf-16", &utf16}, {"utf-32", &utf32}, {"iso-8859-1", &latin1},
                      {"us-ascii", &latin1}};
  std::printf("%-12s %12s %10s %10s %22s\n", "charset", "body bytes", "ms/body", "MB/s", "x UTF-8 pass-through");
  std::printf("%-12s %12zu %10.2f %10.0f %22.1f\n", "utf-8", utf8.size(), passThrough * 1e3,
              static_cast<double>(utf8.size()) / passThrough / 1e6, 1.0);
  for (const Row& row : rows) {
    const double seconds = Time(row.charset, *row.body, sink);
    std::printf("%-12s %12zu %10.2f %10.0f %22.1f\n", row.charset, row.body->size(), seconds * 1e3,
                static_cast<double>(row.body->size()) / seconds / 1e6, seconds / passThrough);
  }
  std::printf("(utf-8 text: %zu bytes; checksum %zu)\n", utf8.size(), sink);
  return 0;
}
