#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/json_records.h"

namespace furigana {

// The one JSON failure: what was wrong and where (byte offset in the body as
// fed, a leading byte order mark included).
class JsonException : public std::runtime_error {
 public:
  JsonException(std::string_view reason, std::size_t offset);

  std::size_t Offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

// Reads one Input from a body fed in chunks as they arrive. Nothing but the
// record and the parser's small state is kept: no document tree, no copy of
// the body. A reader reads one body; after a refusal every call repeats it.
class InputJsonReader {
 public:
  InputJsonReader();
  ~InputJsonReader();
  InputJsonReader(const InputJsonReader&) = delete;
  InputJsonReader& operator=(const InputJsonReader&) = delete;

  // Feeds the next chunk of the body. Throws JsonException as soon as the
  // bytes so far cannot begin a valid body.
  void Write(std::string_view bytes);

  // Ends the body. Gives the Input, or nullopt when the body is the literal
  // null. Throws JsonException when the body is incomplete or empty.
  std::optional<Input> Finish();

 private:
  class Parser;

  void WriteSlice(std::string_view slice);
  std::size_t SkipByteOrderMark(std::string_view& bytes);
  void NoteFirstValueByte(std::string_view bytes);
  [[noreturn]] void Refuse(std::string reason, std::size_t offset);
  void ThrowIfFailed() const;
  void KeepRecent(std::string_view bytes);

  // Enough of the latest bytes to name an escape that a refusal follows.
  static constexpr std::size_t kRecentBytes = 7;

  std::unique_ptr<Parser> parser_;
  std::size_t fed_ = 0;            // bytes of the body fed so far
  bool at_start_ = true;           // only byte order mark bytes have arrived
  std::size_t mark_matched_ = 0;   // bytes of EF BB BF matched at the start
  bool saw_value_byte_ = false;    // a byte other than whitespace and the mark arrived
  bool finished_ = false;
  std::string recent_;
  std::optional<JsonException> failure_;
};

}  // namespace furigana
