#include "service/json_reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "analysis/unicode_text.h"
#include "platform/text.h"

namespace furigana {
namespace {

namespace json = boost::json;
using json::error_code;

constexpr std::size_t kMaxDepth = 64;  // the body's object is level 1
constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Boost.JSON 1.81 decodes a string with escapes through a buffer of
// BOOST_JSON_STACK_BUFFER_SIZE bytes and takes at most that much input per
// round. When an input ends inside a UTF-8 sequence or a \u escape, the next
// input starts with up to three bytes held over from the last one, which it
// does not count: given more than the buffer size less three bytes, it
// writes past the buffer's end. Fed in slices of that size it never does.
constexpr std::size_t kMostHeldOverBytes = 3;
constexpr std::size_t kMaxParserSlice = BOOST_JSON_STACK_BUFFER_SIZE - kMostHeldOverBytes;

constexpr const JsonTypeInfo& kInputContract = Metadata::kInput;
// A member name longer than this matches nothing, so no more of it is kept.
constexpr std::size_t kLongestInputName = LongestMemberName(kInputContract);

constexpr bool ReaderHandlesEveryInputMember() {
  for (const JsonMemberInfo& member : kInputContract.Members) {
    if (member.ValueKind != JsonKind::Boolean && member.ValueKind != JsonKind::String) return false;
  }
  return true;
}
static_assert(ReaderHandlesEveryInputMember(), "the Input reader stores only flags and strings");

json::parse_options ServiceParseOptions() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

bool IsJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The start of a JSON value, as the parser reports it.
enum class ValueToken { Object, Array, String, Number, Boolean, Null };

// How a refusal names each token, in the order of ValueToken.
constexpr std::string_view kTokenNames[] = {"an object", "an array", "a string", "a number", "true or false", "null"};

static_assert(std::size(kTokenNames) == static_cast<std::size_t>(ValueToken::Null) + 1, "a name for every token");

std::string_view Describe(ValueToken token) { return kTokenNames[static_cast<std::size_t>(token)]; }

// Whether a member of the kind takes the value; null stands for an absent string.
bool Fits(JsonKind kind, ValueToken token) {
  switch (kind) {
    case JsonKind::Object: return token == ValueToken::Object;
    case JsonKind::Boolean: return token == ValueToken::Boolean;
    case JsonKind::Int32: return token == ValueToken::Number;
    case JsonKind::String: return token == ValueToken::String || token == ValueToken::Null;
  }
  return false;
}

// What a member of the kind takes, as a refusal names it.
std::string_view Expected(JsonKind kind) {
  switch (kind) {
    case JsonKind::Object: return "an object";
    case JsonKind::Boolean: return "true or false";
    case JsonKind::Int32: return "an integer";
    case JsonKind::String: return "a string or null";
  }
  return "a value";
}

// Builds the Input straight from the parser's events. Only the body's own
// members (level 1) are looked at; values of unknown members are validated by
// the parser and otherwise ignored.
class InputHandler {
 public:
  static constexpr std::size_t max_array_size = kUnlimited;
  static constexpr std::size_t max_object_size = kUnlimited;
  static constexpr std::size_t max_string_size = kUnlimited;
  static constexpr std::size_t max_key_size = kUnlimited;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return OpenContainer(ValueToken::Object, ec); }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    member_ = nullptr;
    return true;
  }
  bool on_array_begin(error_code& ec) { return OpenContainer(ValueToken::Array, ec); }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) CollectKey(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    CollectKey(s);
    member_ = key_too_long_ ? nullptr : FindMemberIgnoringCase(kInputContract, {key_, key_size_});
    key_size_ = 0;
    key_too_long_ = false;
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, error_code& ec) { return StringPart(s, ec); }
  bool on_string(std::string_view s, std::size_t, error_code& ec) {
    if (!StringPart(s, ec)) return false;
    if (text_open_) {
      member_->SetString(&input_, std::move(text_));
      text_ = {};
      text_open_ = false;
    }
    member_ = nullptr;
    return true;
  }

  bool on_number_part(std::string_view, error_code& ec) { return NumberPart(ec); }
  bool on_int64(std::int64_t, std::string_view, error_code& ec) { return NumberEnd(ec); }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) { return NumberEnd(ec); }
  bool on_double(double, std::string_view, error_code& ec) { return NumberEnd(ec); }

  bool on_bool(bool value, error_code& ec) {
    if (!BeginValue(ValueToken::Boolean, ec)) return false;
    if (depth_ == 1 && member_ != nullptr) member_->SetBoolean(&input_, value);
    member_ = nullptr;
    return true;
  }
  bool on_null(error_code& ec) {
    if (!BeginValue(ValueToken::Null, ec)) return false;
    if (depth_ == 0) body_is_null_ = true;
    if (depth_ == 1 && member_ != nullptr) member_->SetString(&input_, std::nullopt);
    member_ = nullptr;
    return true;
  }

  // Comments are refused by the parser's options before they reach us.
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

  const std::string& Refusal() const { return refusal_; }
  bool BodyIsNull() const { return body_is_null_; }
  Input TakeInput() { return std::move(input_); }

 private:
  // Refuses a value that does not fit where it stands: anything but an
  // object or null as the body, anything but its own kind for a member.
  bool BeginValue(ValueToken token, error_code& ec) {
    if (depth_ == 0 && token != ValueToken::Object && token != ValueToken::Null) {
      return Refuse("the body is " + std::string(Describe(token)) + "; it must be an object", ec);
    }
    if (depth_ == 1 && member_ != nullptr && !Fits(member_->ValueKind, token)) {
      return Refuse("member \"" + std::string(member_->Name) + "\" must be " +
                        std::string(Expected(member_->ValueKind)) + ", not " + std::string(Describe(token)),
                    ec);
    }
    return true;
  }

  bool OpenContainer(ValueToken token, error_code& ec) {
    if (!BeginValue(token, ec)) return false;
    ++depth_;
    return true;
  }

  bool Refuse(std::string reason, error_code& ec) {
    refusal_ = std::move(reason);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  void CollectKey(std::string_view s) {
    if (key_too_long_ || s.size() > kLongestInputName - key_size_) {
      key_too_long_ = true;
      return;
    }
    std::memcpy(key_ + key_size_, s.data(), s.size());
    key_size_ += s.size();
  }

  bool StringPart(std::string_view s, error_code& ec) {
    if (!text_open_) {
      if (!BeginValue(ValueToken::String, ec)) return false;
      if (depth_ != 1 || member_ == nullptr) return true;
      text_.clear();
      text_open_ = true;
    }
    // The parser has validated the text and holds back a sequence cut by the
    // end of its input, so every part it hands over ends on a whole sequence.
    AppendUtf8AsUtf16(s, text_);
    return true;
  }

  // A number may arrive in parts; the first part already tells whether one
  // is allowed here.
  bool NumberPart(error_code& ec) {
    if (number_open_) return true;
    number_open_ = true;
    return BeginValue(ValueToken::Number, ec);
  }
  bool NumberEnd(error_code& ec) {
    const bool fits = NumberPart(ec);
    number_open_ = false;
    member_ = nullptr;
    return fits;
  }

  Input input_;
  std::size_t depth_ = 0;                    // objects and arrays open
  const JsonMemberInfo* member_ = nullptr;   // Input member whose value comes next
  char key_[kLongestInputName] = {};         // the name so far, while it can still match
  std::size_t key_size_ = 0;
  bool key_too_long_ = false;
  std::u16string text_;                      // the string being read for member_
  bool text_open_ = false;
  bool number_open_ = false;
  bool body_is_null_ = false;
  std::string refusal_;
};

std::string DescribeByte(char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto value = static_cast<unsigned char>(byte);
  if (value >= 0x20 && value < 0x7F) return std::string("'") + byte + "'";
  return std::string("byte 0x") + kHex[value >> 4] + kHex[value & 0xF];
}

// The parser reports a high surrogate escape that no low one follows as a
// plain syntax error at the next byte; before names the bytes just before it.
bool EndsInHighSurrogateEscape(std::string_view before) {
  constexpr std::size_t kEscape = 6;  // \uD8XX
  if (before.size() < kEscape) return false;
  const std::string_view escape = before.substr(before.size() - kEscape);
  const bool escaped_backslash = before.size() > kEscape && before[before.size() - kEscape - 1] == '\\';
  return !escaped_backslash && escape[0] == '\\' && escape[1] == 'u' && (escape[2] == 'D' || escape[2] == 'd') &&
         std::string_view("89ABab").find(escape[3]) != std::string_view::npos && IsAsciiHexDigit(escape[4]) &&
         IsAsciiHexDigit(escape[5]);
}

constexpr std::string_view kUnpairedSurrogate = "a \\u escape leaves a surrogate unpaired";

// What a parser error means, in words. before holds the bytes that came just
// before the stop, next the byte at it (empty at the end of the body).
std::string ReasonFor(const error_code& ec, std::string_view before, std::string_view next) {
  if (ec == json::error::too_deep) return "more than 64 levels of objects and arrays are open";
  if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate) {
    return std::string(kUnpairedSurrogate);
  }
  if (ec == json::error::expected_hex_digit) return "a \\u escape needs four hexadecimal digits";
  if (ec == json::error::incomplete) return "the body ends before its JSON value does";
  if (ec == json::error::syntax && !next.empty()) {
    if (EndsInHighSurrogateEscape(before)) return std::string(kUnpairedSurrogate);
    return "malformed JSON: unexpected " + DescribeByte(next.front());
  }
  return "malformed JSON: " + ec.message();
}

}  // namespace

class InputJsonReader::Parser {
 public:
  Parser() : parser_(ServiceParseOptions()) {}

  json::basic_parser<InputHandler>& Get() { return parser_; }

 private:
  json::basic_parser<InputHandler> parser_;
};

JsonException::JsonException(std::string_view reason, std::size_t offset)
    : std::runtime_error("invalid JSON body at byte " + std::to_string(offset) + ": " + std::string(reason)),
      offset_(offset) {}

InputJsonReader::InputJsonReader() : parser_(std::make_unique<Parser>()) {}

InputJsonReader::~InputJsonReader() = default;

void InputJsonReader::Write(std::string_view bytes) {
  ThrowIfFailed();
  if (finished_) throw std::logic_error("InputJsonReader::Write after Finish");
  const std::size_t skipped = SkipByteOrderMark(bytes);
  fed_ += skipped;
  NoteFirstValueByte(bytes);
  while (!bytes.empty()) {
    const std::string_view slice = bytes.substr(0, kMaxParserSlice);
    WriteSlice(slice);
    bytes.remove_prefix(slice.size());
  }
}

void InputJsonReader::WriteSlice(std::string_view slice) {
  auto& parser = parser_->Get();
  error_code ec;
  const std::size_t used = parser.write_some(true, slice.data(), slice.size(), ec);
  if (ec) {
    const std::string& refusal = parser.handler().Refusal();
    Refuse(refusal.empty() ? ReasonFor(ec, recent_ + std::string(slice.substr(0, used)), slice.substr(used, 1))
                           : refusal,
           fed_ + used);
  }
  if (used < slice.size()) {
    Refuse("only whitespace may follow the JSON value, not " + DescribeByte(slice[used]), fed_ + used);
  }
  fed_ += slice.size();
  KeepRecent(slice);
}

void InputJsonReader::KeepRecent(std::string_view bytes) {
  if (bytes.size() >= kRecentBytes) {
    recent_.assign(bytes.substr(bytes.size() - kRecentBytes));
    return;
  }
  recent_.append(bytes);
  if (recent_.size() > kRecentBytes) recent_.erase(0, recent_.size() - kRecentBytes);
}

std::optional<Input> InputJsonReader::Finish() {
  ThrowIfFailed();
  if (finished_) throw std::logic_error("InputJsonReader::Finish called twice");
  finished_ = true;
  if (at_start_ && mark_matched_ > 0) Refuse("the body ends inside a byte order mark", fed_);
  if (!saw_value_byte_) Refuse("the body holds no JSON value", fed_);
  auto& parser = parser_->Get();
  static constexpr char kNoBytes[1] = {};
  error_code ec;
  parser.write_some(false, kNoBytes, 0, ec);
  if (ec) {
    const std::string& refusal = parser.handler().Refusal();
    Refuse(refusal.empty() ? ReasonFor(ec, recent_, {}) : refusal, fed_);
  }
  InputHandler& handler = parser.handler();
  if (handler.BodyIsNull()) return std::nullopt;
  return handler.TakeInput();
}

std::size_t InputJsonReader::SkipByteOrderMark(std::string_view& bytes) {
  std::size_t skipped = 0;
  while (at_start_ && skipped < bytes.size()) {
    if (bytes[skipped] != kByteOrderMark[mark_matched_]) {
      // Half a mark followed by something else is no JSON either.
      if (mark_matched_ > 0) Refuse("the body starts with an incomplete byte order mark", fed_ + skipped);
      at_start_ = false;
      break;
    }
    ++skipped;
    if (++mark_matched_ == kByteOrderMark.size()) at_start_ = false;
  }
  bytes.remove_prefix(skipped);
  return skipped;
}

void InputJsonReader::NoteFirstValueByte(std::string_view bytes) {
  if (saw_value_byte_) return;
  saw_value_byte_ = std::any_of(bytes.begin(), bytes.end(), [](char c) { return !IsJsonWhitespace(c); });
}

void InputJsonReader::Refuse(std::string reason, std::size_t offset) {
  failure_.emplace(reason, offset);
  throw *failure_;
}

void InputJsonReader::ThrowIfFailed() const {
  if (failure_) throw *failure_;
}

}  // namespace furigana
