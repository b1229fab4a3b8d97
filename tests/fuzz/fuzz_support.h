#pragma once

// Helpers shared by the fuzz targets: a cursor over the fuzzer's bytes and a
// check that stops the run with a message the fuzzer keeps beside the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace furigana::fuzz {

// A violated invariant is a finding: abort so that the fuzzer saves the input.
[[noreturn]] inline void Fail(const char* file, int line, const char* condition, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                        \
  do {                                                                       \
    if (!(condition)) ::furigana::fuzz::Fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)

// Takes the fuzzer's bytes from the front; once they run out every read gives zero.
class ByteCursor {
 public:
  ByteCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return position_ >= size_; }
  std::size_t Remaining() const { return Empty() ? 0 : size_ - position_; }

  std::uint8_t Byte() { return Empty() ? 0 : data_[position_++]; }

  std::string_view Bytes(std::size_t count) {
    const std::size_t taken = count < Remaining() ? count : Remaining();
    std::string_view bytes(reinterpret_cast<const char*>(data_ + position_), taken);
    position_ += taken;
    return bytes;
  }

  std::string_view Rest() { return Bytes(Remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Printable form of a byte string for a failure message: ASCII as is, the rest as \xNN.
inline std::string Printable(std::string_view bytes, std::size_t limit = 512) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    }
  }
  if (bytes.size() > limit) text += "...";
  return text;
}

inline std::string Printable(std::u16string_view units, std::size_t limit = 256) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < units.size() && i < limit; ++i) {
    const char16_t unit = units[i];
    if (unit >= 0x20 && unit < 0x7F && unit != '\\') {
      text += static_cast<char>(unit);
    } else {
      text += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(unit >> shift) & 0xF];
    }
  }
  if (units.size() > limit) text += "...";
  return text;
}

}  // namespace furigana::fuzz
