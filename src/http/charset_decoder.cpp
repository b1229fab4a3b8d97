#include "http/charset_decoder.h"

#include <array>

#include "http/media_type.h"

namespace furigana::http {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char32_t kByteOrderMark = 0xFEFF;
constexpr char32_t kSwappedByteOrderMark16 = 0xFFFE;      // FE FF read as little endian
constexpr std::uint32_t kSwappedByteOrderMark32 = 0xFFFE0000;  // 00 00 FE FF read as little endian
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char kAsciiReplacement = '?';

using Encoding = CharsetDecoder::Encoding;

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

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char32_t CombineSurrogates(char16_t high, char16_t low) {
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
}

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

std::optional<std::string> CharsetParameter(std::string_view contentType) {
  const auto media = ParseMediaType(contentType);
  if (!media) return std::nullopt;
  return media->Parameter("charset");
}

std::unique_ptr<CharsetDecoder> CharsetDecoder::ForContentType(const std::optional<std::string>& contentType) {
  const auto charset = contentType ? CharsetParameter(*contentType) : std::nullopt;
  if (!charset) return std::make_unique<CharsetDecoder>(Encoding::Utf8);
  return ForCharset(*charset);
}

std::unique_ptr<CharsetDecoder> CharsetDecoder::ForCharset(std::string_view charset) {
  for (const CharsetName& known : kCharsetNames) {
    if (EqualsIgnoringCase(known.Name, charset)) {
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
      utf8Out.append(bytes);
      return;
    case Encoding::Ascii:
      for (const char byte : bytes) utf8Out += static_cast<unsigned char>(byte) < 0x80 ? byte : kAsciiReplacement;
      return;
    case Encoding::Latin1:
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
  constexpr std::size_t kUnit = 2;
  out.reserve(out.size() + bytes.size() * 3 / 2);  // a unit becomes at most three bytes
  const auto unitAt = [this](const unsigned char* at) {
    return BigEndian() ? static_cast<char16_t>(at[0] << 8 | at[1]) : static_cast<char16_t>(at[1] << 8 | at[0]);
  };
  // Complete a unit left over from the last piece, then take whole units straight from this one.
  while (pendingCount_ != 0 && !bytes.empty()) {
    pending_[pendingCount_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    if (pendingCount_ == kUnit) {
      pendingCount_ = 0;
      TakeUtf16Unit(unitAt(pending_), out);
    }
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / kUnit * kUnit;
  for (std::size_t at = 0; at < whole; at += kUnit) TakeUtf16Unit(unitAt(data + at), out);
  for (std::size_t at = whole; at < bytes.size(); ++at) pending_[pendingCount_++] = data[at];
}

void CharsetDecoder::TakeUtf16Unit(char16_t unit, std::string& out) {
  if (atStart_) {
    atStart_ = false;
    if (unit == kByteOrderMark) return;
    if (byteOrderFromMark_ && unit == kSwappedByteOrderMark16) {
      encoding_ = Swapped(encoding_);
      return;
    }
  }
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
    AppendUtf8(IsLowSurrogate(unit) ? kReplacementCharacter : unit, out);
  }
}

void CharsetDecoder::DecodeUtf32(std::string_view bytes, std::string& out) {
  constexpr std::size_t kUnit = 4;
  out.reserve(out.size() + bytes.size());  // a unit becomes at most four bytes
  const auto unitAt = [this](const unsigned char* at) {
    return BigEndian() ? (std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3])
                       : (std::uint32_t{at[3]} << 24 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[1]} << 8 | at[0]);
  };
  while (pendingCount_ != 0 && !bytes.empty()) {
    pending_[pendingCount_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    if (pendingCount_ == kUnit) {
      pendingCount_ = 0;
      TakeUtf32Unit(unitAt(pending_), out);
    }
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / kUnit * kUnit;
  for (std::size_t at = 0; at < whole; at += kUnit) TakeUtf32Unit(unitAt(data + at), out);
  for (std::size_t at = whole; at < bytes.size(); ++at) pending_[pendingCount_++] = data[at];
}

void CharsetDecoder::TakeUtf32Unit(std::uint32_t unit, std::string& out) {
  if (atStart_) {
    atStart_ = false;
    if (unit == kByteOrderMark) return;
    if (byteOrderFromMark_ && unit == kSwappedByteOrderMark32) {
      encoding_ = Swapped(encoding_);
      return;
    }
  }
  const bool valid = unit <= kMaxCodePoint && !IsHighSurrogate(unit) && !IsLowSurrogate(unit);
  AppendUtf8(valid ? static_cast<char32_t>(unit) : kReplacementCharacter, out);
}

void CharsetDecoder::Finish(std::string& utf8Out) {
  if (highSurrogate_ != 0) {
    AppendUtf8(kReplacementCharacter, utf8Out);
    highSurrogate_ = 0;
  }
  if (pendingCount_ != 0) {
    AppendUtf8(kReplacementCharacter, utf8Out);
    pendingCount_ = 0;
  }
}

void AppendUtf8(char32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
    return;
  }
  char encoded[4];
  std::size_t length;
  if (codePoint < 0x800) {
    encoded[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    length = 2;
  } else if (codePoint < 0x10000) {
    encoded[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    length = 3;
  } else {
    encoded[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    length = 4;
  }
  for (std::size_t i = length - 1; i > 0; --i, codePoint >>= 6) {
    encoded[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  out.append(encoded, length);
}

}  // namespace furigana::http
