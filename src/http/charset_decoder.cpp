/*
 * Turns a request body that arrives in pieces from its declared charset into UTF-8. ForMediaType
 * and ForCharset choose an Encoding by matching the charset against an alias table, and Decode
 * then handles each piece by that encoding: UTF-8 is copied unchanged, ASCII and Latin-1 go byte
 * by byte, and UTF-16 and UTF-32 go through ForEachUnit, which rebuilds units split across pieces.
 * Each rebuilt unit passes TakeByteOrderMark, which may drop a leading mark and flip the byte
 * order, and then becomes UTF-8 or U+FFFD. Pending bytes, a waiting high surrogate, atStart_ and
 * encoding_ carry over between calls, so Finish must follow the last piece to turn any leftover
 * into U+FFFD.
 */
#include "http/charset_decoder.h"

#include <array>

#include <boost/beast/core/string.hpp>

#include "platform/text.h"

namespace furigana::http {
namespace {

constexpr char32_t kByteOrderMark = 0xFEFF;
constexpr char32_t kSwappedByteOrderMark16 = 0xFFFE;      // FE FF read as little endian
constexpr std::uint32_t kSwappedByteOrderMark32 = 0xFFFE0000;  // 00 00 FE FF read as little endian
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char kAsciiReplacement = '?';

using Encoding = CharsetDecoder::Encoding;

// ByteOrderFromMark is true only for labels that leave the byte order open; those start as little
// endian and let a leading mark of the other order switch them.
struct CharsetName {
  std::string_view Name;  // lower case
  Encoding Kind;
  bool ByteOrderFromMark;
};

// The names and aliases that web stacks accept for the encodings we decode.
constexpr std::array kCharsetNames{
    CharsetName{"utf-8", Encoding::Utf8, false},
    CharsetName{"utf8", Encoding::Utf8, false},
    CharsetName{"unicode-1-1-utf-8", Encoding::Utf8, false},
    CharsetName{"unicode-2-0-utf-8", Encoding::Utf8, false},
    CharsetName{"x-unicode20utf8", Encoding::Utf8, false},
    CharsetName{"x-unicode1-1-utf-8", Encoding::Utf8, false},
    CharsetName{"x-unicode2-0-utf-8", Encoding::Utf8, false},
    CharsetName{"utf-16", Encoding::Utf16LittleEndian, true},
    CharsetName{"unicode", Encoding::Utf16LittleEndian, true},
    CharsetName{"ucs-2", Encoding::Utf16LittleEndian, true},
    CharsetName{"iso-10646-ucs-2", Encoding::Utf16LittleEndian, true},
    CharsetName{"csunicode", Encoding::Utf16LittleEndian, true},
    CharsetName{"utf-16le", Encoding::Utf16LittleEndian, false},
    CharsetName{"utf-16be", Encoding::Utf16BigEndian, false},
    CharsetName{"unicodefffe", Encoding::Utf16BigEndian, false},
    CharsetName{"utf-32", Encoding::Utf32LittleEndian, true},
    CharsetName{"utf-32le", Encoding::Utf32LittleEndian, false},
    CharsetName{"utf-32be", Encoding::Utf32BigEndian, false},
    CharsetName{"us-ascii", Encoding::Ascii, false},
    CharsetName{"ascii", Encoding::Ascii, false},
    CharsetName{"us", Encoding::Ascii, false},
    CharsetName{"ansi_x3.4-1968", Encoding::Ascii, false},
    CharsetName{"ansi_x3.4-1986", Encoding::Ascii, false},
    CharsetName{"cp367", Encoding::Ascii, false},
    CharsetName{"csascii", Encoding::Ascii, false},
    CharsetName{"ibm367", Encoding::Ascii, false},
    CharsetName{"iso-ir-6", Encoding::Ascii, false},
    CharsetName{"iso646-us", Encoding::Ascii, false},
    CharsetName{"iso_646.irv:1991", Encoding::Ascii, false},
    CharsetName{"iso-8859-1", Encoding::Latin1, false},
    CharsetName{"iso8859-1", Encoding::Latin1, false},
    CharsetName{"iso_8859-1", Encoding::Latin1, false},
    CharsetName{"iso_8859-1:1987", Encoding::Latin1, false},
    CharsetName{"iso-ir-100", Encoding::Latin1, false},
    CharsetName{"latin1", Encoding::Latin1, false},
    CharsetName{"l1", Encoding::Latin1, false},
    CharsetName{"cp819", Encoding::Latin1, false},
    CharsetName{"ibm819", Encoding::Latin1, false},
    CharsetName{"csisolatin1", Encoding::Latin1, false},
};

// The unit of kUnit bytes (2 or 4) at `at`, in the byte order given.
template <std::size_t kUnit>
std::uint32_t UnitAt(const unsigned char* at, bool bigEndian) {
  // Example: the bytes 0x41 0x00 give 0x0041 as little endian and 0x4100 as big endian.
  if constexpr (kUnit == 2) {
    return bigEndian ? (std::uint32_t{at[0]} << 8 | at[1]) : (std::uint32_t{at[1]} << 8 | at[0]);
  } else {
    return bigEndian ? (std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3])
                     : (std::uint32_t{at[3]} << 24 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[1]} << 8 | at[0]);
  }
}

// Hands every whole unit of kUnit bytes to `take`: first the one that the
// bytes a last piece left over begin, then those of this piece; the bytes of
// a unit that this piece cuts short wait in `pending` for the next.
template <std::size_t kUnit, class Take>
void ForEachUnit(std::string_view bytes, unsigned char (&pending)[4], std::size_t& pendingCount, Take take) {
  // Completes a unit left over from the last piece with this piece's first bytes. Example: a
  // UTF-16 piece ends on one byte, so pendingCount is 1; the next piece's first byte makes it 2
  // and the unit is taken. If this piece runs out first, the bytes keep waiting.
  while (pendingCount != 0 && !bytes.empty()) {
    pending[pendingCount++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    if (pendingCount == kUnit) {
      pendingCount = 0;
      take(pending);
    }
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Rounds down to whole units. Example: 7 bytes with kUnit 2 give whole = 6, and the last byte
  // goes to pending. This loop only runs once pendingCount is back to 0, so pending never holds
  // kUnit bytes or more.
  const std::size_t whole = bytes.size() / kUnit * kUnit;
  for (std::size_t at = 0; at < whole; at += kUnit) take(data + at);
  for (std::size_t at = whole; at < bytes.size(); ++at) pending[pendingCount++] = data[at];
}

// Any encoding without a byte order is returned as it is.
Encoding Swapped(Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf16LittleEndian: return Encoding::Utf16BigEndian;
    case Encoding::Utf16BigEndian: return Encoding::Utf16LittleEndian;
    case Encoding::Utf32LittleEndian: return Encoding::Utf32BigEndian;
    case Encoding::Utf32BigEndian: return Encoding::Utf32LittleEndian;
    default: return encoding;
  }
}

}  // namespace

UnsupportedCharsetException::UnsupportedCharsetException(std::string_view charset)
    : std::runtime_error("The request content type charset '" + std::string(charset) +
                         "' is not a known encoding.") {}

std::unique_ptr<CharsetDecoder> CharsetDecoder::ForMediaType(const std::optional<MediaType>& media) {
  // No media type, or one without a charset parameter, falls through to UTF-8.
  const std::optional<std::string> charset = media ? media->Parameter("charset") : std::nullopt;
  if (!charset) return std::make_unique<CharsetDecoder>(Encoding::Utf8);
  return ForCharset(*charset);
}

std::unique_ptr<CharsetDecoder> CharsetDecoder::ForCharset(std::string_view charset) {
  for (const CharsetName& known : kCharsetNames) {
    // A linear scan that ignores case and returns on the first match; a name the table lacks, the
    // empty name included, throws.
    if (boost::beast::iequals(known.Name, charset)) {
      return std::make_unique<CharsetDecoder>(known.Kind, known.ByteOrderFromMark);
    }
  }
  throw UnsupportedCharsetException(charset);
}

CharsetDecoder::CharsetDecoder(Encoding encoding, bool byteOrderFromMark)
    : encoding_(encoding), byteOrderFromMark_(byteOrderFromMark) {}

bool CharsetDecoder::BigEndian() const {
  return encoding_ == Encoding::Utf16BigEndian || encoding_ == Encoding::Utf32BigEndian;
}

void CharsetDecoder::Decode(std::string_view bytes, std::string& utf8Out) {
  switch (encoding_) {
    case Encoding::Utf8:
      // The bytes are not checked, and a UTF-8 decoder never uses the pending state.
      utf8Out.append(bytes);
      return;
    case Encoding::Ascii:
      // A byte from 0x80 to 0xFF becomes '?', so the output stays one byte per input byte.
      for (const char byte : bytes) utf8Out += static_cast<unsigned char>(byte) < 0x80 ? byte : kAsciiReplacement;
      return;
    case Encoding::Latin1:
      // A Latin-1 byte's value is its code point, so 0xE9 becomes U+00E9, which is two UTF-8
      // bytes.
      for (const char byte : bytes) AppendUtf8(static_cast<unsigned char>(byte), utf8Out);
      return;
    case Encoding::Utf16LittleEndian:
    case Encoding::Utf16BigEndian:
      DecodeUtf16(bytes, utf8Out);
      return;
    case Encoding::Utf32LittleEndian:
    case Encoding::Utf32BigEndian:
      DecodeUtf32(bytes, utf8Out);
      return;
  }
}

void CharsetDecoder::DecodeUtf16(std::string_view bytes, std::string& out) {
  // Example: 4 bytes, or two units, reserve 6 more bytes.
  out.reserve(out.size() + bytes.size() * 3 / 2);  // a unit of two bytes becomes at most three
  ForEachUnit<2>(bytes, pending_, pendingCount_, [this, &out](const unsigned char* at) {
    // BigEndian() is read for each unit, so a mark that flips encoding_ changes the order for the
    // rest of this same piece.
    TakeUtf16Unit(static_cast<char16_t>(UnitAt<2>(at, BigEndian())), out);
  });
}

void CharsetDecoder::DecodeUtf32(std::string_view bytes, std::string& out) {
  // A code point takes at most four UTF-8 bytes, so the input size is enough.
  out.reserve(out.size() + bytes.size());  // a unit of four bytes becomes at most four
  ForEachUnit<4>(bytes, pending_, pendingCount_,
                 [this, &out](const unsigned char* at) { TakeUtf32Unit(UnitAt<4>(at, BigEndian()), out); });
}

bool CharsetDecoder::TakeByteOrderMark(std::uint32_t unit, std::uint32_t swappedMark) {
  // A mark is one only at the very start.
  if (!atStart_) return false;
  // Cleared on the first unit whatever it is, so a later U+FEFF is decoded as an ordinary
  // character.
  atStart_ = false;
  if (unit == kByteOrderMark) return true;
  // A swapped mark under a label with a fixed order is not consumed; it is decoded as a character.
  if (!byteOrderFromMark_ || unit != swappedMark) return false;
  encoding_ = Swapped(encoding_);
  return true;
}

void CharsetDecoder::TakeUtf16Unit(char16_t unit, std::string& out) {
  if (TakeByteOrderMark(unit, kSwappedByteOrderMark16)) return;
  // A waiting high surrogate joins only with a low one. Otherwise it becomes U+FFFD, and the
  // current unit is handled afresh below, where it may itself start a new wait.
  if (highSurrogate_ != 0) {
    const char16_t high = highSurrogate_;
    highSurrogate_ = 0;
    if (IsLowSurrogate(unit)) {
      AppendUtf8(CombineSurrogates(high, unit), out);
      return;
    }
    AppendUtf8(kReplacementCharacter, out);
  }
  if (IsHighSurrogate(unit)) {
    highSurrogate_ = unit;
  } else {
    // A low surrogate with no high half before it becomes U+FFFD.
    AppendUtf8(IsLowSurrogate(unit) ? kReplacementCharacter : unit, out);
  }
}

void CharsetDecoder::TakeUtf32Unit(std::uint32_t unit, std::string& out) {
  if (TakeByteOrderMark(unit, kSwappedByteOrderMark32)) return;
  // Values above U+10FFFF and values in the surrogate range both become U+FFFD.
  const bool valid = unit <= kMaxCodePoint && !IsSurrogate(unit);
  AppendUtf8(valid ? static_cast<char32_t>(unit) : kReplacementCharacter, out);
}

void CharsetDecoder::Finish(std::string& utf8Out) {
  if (highSurrogate_ != 0) {
    AppendUtf8(kReplacementCharacter, utf8Out);
    highSurrogate_ = 0;
  }
  // Leftover bytes give one U+FFFD however many there are (1 to 3). A waiting high surrogate plus
  // a stray byte gives two.
  if (pendingCount_ != 0) {
    AppendUtf8(kReplacementCharacter, utf8Out);
    pendingCount_ = 0;
  }
}

}  // namespace furigana::http
