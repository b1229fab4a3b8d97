#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/media_type.h"

namespace furigana::http {

// The charset names a text encoding that the server cannot decode. Deliberately
// not an I/O error: the request fails as a server error, not as a bad request.
class UnsupportedCharsetException : public std::runtime_error {
 public:
  explicit UnsupportedCharsetException(std::string_view charset);
};

// Turns a request body in the charset of its Content-Type into UTF-8, piece by
// piece as the body arrives; a piece may end in the middle of a code unit.
// Malformed input becomes U+FFFD; bytes above 0x7F in US-ASCII become '?', as
// the usual ASCII decoders of web stacks write them.
class CharsetDecoder {
 public:
  enum class Encoding { Utf8, Utf16LittleEndian, Utf16BigEndian, Utf32LittleEndian, Utf32BigEndian, Ascii, Latin1 };

  // The decoder for the charset parameter of a request's media type: UTF-8
  // when there is no media type or it has no charset. Throws
  // UnsupportedCharsetException for a charset outside the known names.
  static std::unique_ptr<CharsetDecoder> ForMediaType(const std::optional<MediaType>& media);
  // The decoder for a charset name or alias, compared without regard to case.
  // Throws UnsupportedCharsetException for a name it does not know.
  static std::unique_ptr<CharsetDecoder> ForCharset(std::string_view charset);

  // `byteOrderFromMark`: the label leaves the byte order open ("utf-16"), so a
  // leading mark of the other order switches to it.
  explicit CharsetDecoder(Encoding encoding, bool byteOrderFromMark = false);

  // The encoding decoded now: a mark at the start may have switched the byte order.
  Encoding Kind() const { return encoding_; }

  // Appends the UTF-8 form of `bytes` to `utf8Out`, keeping an incomplete unit for the next piece.
  void Decode(std::string_view bytes, std::string& utf8Out);
  // Ends the body: a dangling partial unit or lone high surrogate becomes U+FFFD.
  void Finish(std::string& utf8Out);

 private:
  void DecodeUtf16(std::string_view bytes, std::string& out);
  void DecodeUtf32(std::string_view bytes, std::string& out);
  void TakeUtf16Unit(char16_t unit, std::string& out);
  void TakeUtf32Unit(std::uint32_t unit, std::string& out);
  bool TakeByteOrderMark(std::uint32_t unit, std::uint32_t swappedMark);
  bool BigEndian() const;

  Encoding encoding_;
  bool byteOrderFromMark_;
  bool atStart_ = true;  // a byte order mark is only one at the very start
  unsigned char pending_[4] = {};
  std::size_t pendingCount_ = 0;
  char16_t highSurrogate_ = 0;  // 0: none waiting for its low half
};

}  // namespace furigana::http
