/*
 * Tests the charset decoder by encoding one sample text as UTF-16 and UTF-32 bytes of either
 * order, decoding it under many charset names with the pieces split at every byte and one byte at
 * a time, and comparing the UTF-8 it writes. Further cases check that malformed units become
 * U+FFFD, that a media type's charset parameter picks the encoding, and that unknown charsets
 * throw an exception kept apart from HTTP I/O errors.
 */
#include "http/charset_decoder.h"

#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "http/context.h"

namespace furigana::http {
namespace {

using Encoding = CharsetDecoder::Encoding;

// The sample carries a character outside the BMP (a surrogate pair in UTF-16).
constexpr std::u16string_view kSample16 = u"{\"Text\":\"遙か彼方へ🎵 é\"}";
// The same text as UTF-32: the emoji is one unit here but two in kSample16.
constexpr std::u32string_view kSample32 = U"{\"Text\":\"遙か彼方へ🎵 é\"}";
const std::string kSampleUtf8 = reinterpret_cast<const char*>(u8"{\"Text\":\"遙か彼方へ🎵 é\"}");

// Writes each 16-bit unit as two bytes, low first unless bigEndian: '{' (0x007B) gives 7B 00, or
// 00 7B big endian. No mark is added; the cases prepend one where wanted.
std::string Utf16Bytes(std::u16string_view text, bool bigEndian) {
  std::string bytes;
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

std::string Utf32Bytes(std::u32string_view text, bool bigEndian) {
  std::string bytes;
  for (const char32_t unit : text) {
    for (int i = 0; i < 4; ++i) {
      // Big endian takes shifts 24, 16, 8, 0 and little endian the reverse, so U+1F3B5 little
      // endian is B5 F3 01 00.
      const int shift = bigEndian ? 24 - 8 * i : 8 * i;
      bytes += static_cast<char>((unit >> shift) & 0xFF);
    }
  }
  return bytes;
}

// One decoder sees every piece in order and Finish once at the end, so a unit cut across pieces
// must be held until the next piece or Finish.
std::string DecodeInPieces(const std::string& charset, const std::vector<std::string_view>& pieces) {
  auto decoder = CharsetDecoder::ForCharset(charset);
  std::string out;
  for (const std::string_view piece : pieces) decoder->Decode(piece, out);
  decoder->Finish(out);
  return out;
}

struct DecodeCase {
  std::string charset;
  std::string bytes;
  std::string utf8;
};

TEST(CharsetDecoderTest, DecodesEveryEncodingWhereverThePiecesSplit) {
  // Without a mark, "utf-16", "unicode" and "utf-32" decode as little endian; a leading mark of
  // the right order is dropped from the output. US-ASCII turns bytes from 0x80 up into '?', while
  // Latin-1 maps each byte to the code point of the same value.
  const std::vector<DecodeCase> cases = {
      {"utf-8", kSampleUtf8, kSampleUtf8},
      {"Unicode-2-0-UTF-8", kSampleUtf8, kSampleUtf8},
      {"utf-16", Utf16Bytes(kSample16, false), kSampleUtf8},
      {"utf-16", "\xFF\xFE" + Utf16Bytes(kSample16, false), kSampleUtf8},
      {"utf-16", "\xFE\xFF" + Utf16Bytes(kSample16, true), kSampleUtf8},  // the mark picks big endian
      {"UTF-16LE", "\xFF\xFE" + Utf16Bytes(kSample16, false), kSampleUtf8},
      {"unicode", Utf16Bytes(kSample16, false), kSampleUtf8},
      {"utf-16be", Utf16Bytes(kSample16, true), kSampleUtf8},
      {"unicodeFFFE", "\xFE\xFF" + Utf16Bytes(kSample16, true), kSampleUtf8},
      {"utf-32", Utf32Bytes(kSample32, false), kSampleUtf8},
      {"utf-32", std::string("\0\0\xFE\xFF", 4) + Utf32Bytes(kSample32, true), kSampleUtf8},
      {"utf-32le", std::string("\xFF\xFE\0\0", 4) + Utf32Bytes(kSample32, false), kSampleUtf8},
      {"UTF-32BE", Utf32Bytes(kSample32, true), kSampleUtf8},
      {"us-ascii", "{\"Text\":\"a\x80\xFF\"}", "{\"Text\":\"a??\"}"},
      {"iso-8859-1", "{\"Text\":\"caf\xE9 \xFF\"}", reinterpret_cast<const char*>(u8"{\"Text\":\"café ÿ\"}")},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.charset + " of " + std::to_string(c.bytes.size()) + " bytes");
    const std::string_view bytes = c.bytes;
    // The split runs to the size inclusive, so an empty first or last piece is fed too.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
      ASSERT_EQ(DecodeInPieces(c.charset, {bytes.substr(0, split), bytes.substr(split)}), c.utf8) << "split " << split;
    }
    std::vector<std::string_view> single;
    // One-byte pieces split every multi-byte unit and every mark.
    for (std::size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));
    EXPECT_EQ(DecodeInPieces(c.charset, single), c.utf8);
  }
}

TEST(CharsetDecoderTest, MalformedInputBecomesReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  // Each case goes in as a single piece. A mark of the other order is kept as U+FFFE, and a mark
  // after the start is kept as U+FEFF (EF BB BF).
  const std::vector<DecodeCase> cases = {
      {"utf-16le", std::string("\x00\xDC", 2), replacement},                       // lone low surrogate
      {"utf-16le", std::string("\x3D\xD8\x41\x00", 4), replacement + "A"},        // high without its low
      {"utf-16le", std::string("\x41\x00\x3D\xD8", 4), "A" + replacement},        // high at the end
      {"utf-16le", std::string("\x41\x00\x42", 3), "A" + replacement},            // half a unit at the end
      {"utf-16be", std::string("\xFF\xFE\x00\x41", 4), "\xEF\xBF\xBE" "A"},      // a mark of the other order stays
      {"utf-16le", std::string("\x41\x00\xFF\xFE", 4), "A\xEF\xBB\xBF"},          // not at the start: a character
      {"utf-32le", std::string("\x00\x00\x11\x00", 4), replacement},              // past U+10FFFF
      {"utf-32be", std::string("\x00\x00\xD8\x00", 4), replacement},              // a surrogate
      {"utf-32le", std::string("\x41\x00\x00\x00\x42\x00", 6), "A" + replacement},  // part of a unit at the end
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.charset + " " + testing::PrintToString(c.bytes));
    EXPECT_EQ(DecodeInPieces(c.charset, {c.bytes}), c.utf8);
  }
}

TEST(CharsetDecoderTest, TakesTheCharsetFromTheContentType) {
  // No content type, no charset parameter, or a media type that does not parse all give UTF-8. The
  // parameter name's case and the spaces around it do not matter, a ";charset=" inside another
  // parameter's quoted value is not taken, and aliases such as "L1" and "ucs-2" are recognized.
  const std::vector<std::pair<std::optional<std::string>, Encoding>> cases = {
      {std::nullopt, Encoding::Utf8},
      {"application/json", Encoding::Utf8},
      {"application/json; charset=utf8", Encoding::Utf8},
      {"application/json;charset=\"UTF-16BE\"", Encoding::Utf16BigEndian},
      {"application/json ; Charset = utf-32 ", Encoding::Utf32LittleEndian},
      {"application/json; note=\"a;charset=latin1\"; charset=ANSI_X3.4-1968", Encoding::Ascii},
      {"application/json; charset=L1", Encoding::Latin1},
      {"application/json; charset=ucs-2", Encoding::Utf16LittleEndian},
      {"not a media type; charset=utf-16", Encoding::Utf8},
  };
  for (const auto& [contentType, expected] : cases) {
    SCOPED_TRACE(contentType.value_or("(none)"));
    const std::optional<MediaType> media = contentType ? ParseMediaType(*contentType) : std::nullopt;
    EXPECT_EQ(CharsetDecoder::ForMediaType(media)->Kind(), expected);
  }
}

TEST(CharsetDecoderTest, RefusesEncodingsItCannotDecode) {
  // Not a bad request: a handler must let it end the request as a server error.
  static_assert(!std::is_base_of_v<HttpIoException, UnsupportedCharsetException>);
  // Every name here, the empty one included, must throw UnsupportedCharsetException with a message
  // that quotes the name.
  for (const std::string charset : {"utf-7", "shift_jis", "euc-jp", "iso-2022-jp", "windows-1252", "bogus", ""}) {
    SCOPED_TRACE(charset);
    try {
      CharsetDecoder::ForMediaType(ParseMediaType("application/json; charset=\"" + charset + "\""));
      ADD_FAILURE() << "no exception";
    } catch (const UnsupportedCharsetException& e) {
      EXPECT_NE(std::string(e.what()).find("'" + charset + "' is not a known encoding"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace furigana::http
