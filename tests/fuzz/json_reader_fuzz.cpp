// Feeds the Input reader a body in pieces whose sizes the input chooses, after
// the charset decoder where the input names a charset, and checks it against
// the same body decoded and read whole and against a plain reading of the
// body's members by the rules of the request record.
//
// Input layout: byte 0 holds in its low two bits how many piece-size bytes
// follow (none: the body goes in one piece) and in bits 2-4 the body's
// charset (0: UTF-8, read as it is; then UTF-16LE, UTF-16BE, UTF-16 with the
// order from a mark, UTF-32LE, UTF-32BE, US-ASCII, ISO-8859-1). Each size byte
// b gives a piece of b bytes when b < 0xC0, else of (b - 0xBF) * 512 bytes, so
// that pieces larger than the parser's own buffer are tried too; the sizes
// repeat in turn. The rest of the input is the body.

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/charset_decoder.h"
#include "platform/text.h"
#include "service/json_reader.h"

namespace furigana::fuzz {
namespace {

namespace json = boost::json;

constexpr std::uint8_t kSmallPieceLimit = 0xC0;
constexpr std::size_t kLargePieceUnit = 512;
constexpr std::size_t kMaxDepth = 64;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class Result { Record, Null, Refused };

struct Outcome {
  Result result = Result::Refused;
  Input input;
  std::string refusal;
};

std::string Describe(const Outcome& outcome) {
  switch (outcome.result) {
    case Result::Null: return "null";
    case Result::Refused: return "refused (" + outcome.refusal + ")";
    case Result::Record: break;
  }
  std::string text = "record Prefix=" + std::to_string(outcome.input.Prefix) +
                     " Postfix=" + std::to_string(outcome.input.Postfix) +
                     " Lyric=" + std::to_string(outcome.input.Lyric) + " Text=";
  text += outcome.input.Text ? "\"" + Printable(*outcome.input.Text) + "\"" : "absent";
  return text;
}

bool SameOutcome(const Outcome& a, const Outcome& b) {
  if (a.result != b.result) return false;
  if (a.result != Result::Record) return true;
  return a.input.Prefix == b.input.Prefix && a.input.Postfix == b.input.Postfix && a.input.Lyric == b.input.Lyric &&
         a.input.Text == b.input.Text;
}

std::vector<std::size_t> PieceSizes(std::uint8_t header, ByteCursor& cursor) {
  const std::size_t count = header & 3;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = cursor.Byte();
    sizes.push_back(b < kSmallPieceLimit ? b : (b - kSmallPieceLimit + 1) * kLargePieceUnit);
  }
  return sizes;
}

// The decoder for the charset that bits 2-4 of the header name; none for UTF-8.
std::unique_ptr<http::CharsetDecoder> DecoderFor(std::uint8_t header) {
  using Encoding = http::CharsetDecoder::Encoding;
  switch ((header >> 2) & 7) {
    case 1: return std::make_unique<http::CharsetDecoder>(Encoding::Utf16LittleEndian);
    case 2: return std::make_unique<http::CharsetDecoder>(Encoding::Utf16BigEndian);
    case 3: return http::CharsetDecoder::ForCharset("utf-16");
    case 4: return std::make_unique<http::CharsetDecoder>(Encoding::Utf32LittleEndian);
    case 5: return std::make_unique<http::CharsetDecoder>(Encoding::Utf32BigEndian);
    case 6: return http::CharsetDecoder::ForCharset("us-ascii");
    case 7: return http::CharsetDecoder::ForCharset("latin1");
    default: return nullptr;
  }
}

// The body after the decoder, with where the server's pieces end: one string
// and its cut points, not a string per piece, as a piece is often one byte.
struct Pieces {
  std::string Bytes;
  std::vector<std::size_t> Ends;

  std::string_view Piece(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : Ends[i - 1];
    return std::string_view(Bytes).substr(start, Ends[i] - start);
  }
};

// The body cut into the pieces that the sizes give, as the server hands them
// over, each decoded as it arrives; the decoder's end comes as a last piece.
Pieces Cut(std::string_view body, const std::vector<std::size_t>& sizes, std::uint8_t header) {
  const std::unique_ptr<http::CharsetDecoder> decoder = DecoderFor(header);
  Pieces pieces;
  pieces.Bytes.reserve(body.size());
  std::size_t turn = 0;
  std::size_t emptyInARow = 0;
  while (!body.empty()) {
    std::size_t size = sizes.empty() ? body.size() : sizes[turn++ % sizes.size()];
    // Pieces of no bytes are fed too, but cannot be all there is.
    if (size == 0 && ++emptyInARow > sizes.size()) size = body.size();
    if (size != 0) emptyInARow = 0;
    const std::string_view piece = body.substr(0, size);
    if (decoder) {
      decoder->Decode(piece, pieces.Bytes);
    } else {
      pieces.Bytes += piece;
    }
    pieces.Ends.push_back(pieces.Bytes.size());
    body.remove_prefix(piece.size());
  }
  if (decoder) {
    decoder->Finish(pieces.Bytes);
    pieces.Ends.push_back(pieces.Bytes.size());
  }
  return pieces;
}

Outcome Read(const Pieces& pieces) {
  Outcome outcome;
  InputJsonReader reader;
  try {
    for (std::size_t i = 0; i < pieces.Ends.size(); ++i) reader.Write(pieces.Piece(i));
    std::optional<Input> input = reader.Finish();
    outcome.result = input ? Result::Record : Result::Null;
    if (input) outcome.input = std::move(*input);
  } catch (const JsonException& e) {
    outcome.refusal = e.what();
  }
  return outcome;
}

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      length = 1, code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// What a value at the top or directly in the body's object is.
enum class Kind { None, Object, Array, String, Number, Boolean, Null };

struct Member {
  std::string Name;
  Kind ValueKind = Kind::None;
  bool Flag = false;
  std::string Text;  // UTF-8, as the parser validated it
};

// Records the body's top-level value and the members of its object, nothing
// more; the rules of the record are applied afterwards.
class RecordingHandler {
 public:
  // No limits of its own: the parser's options hold the ones that count.
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = kUnlimited;
  static constexpr std::size_t max_object_size = kUnlimited;
  static constexpr std::size_t max_string_size = kUnlimited;
  static constexpr std::size_t max_key_size = kUnlimited;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    Value(Kind::Object);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    Value(Kind::Array);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_ += s;
    return true;
  }
  bool on_key(std::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) {
      key_ += s;
      members_.emplace_back().Name = std::move(key_);
      key_.clear();
    }
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, json::error_code&) {
    StringPart(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, json::error_code&) {
    StringPart(s);
    in_string_ = false;
    return true;
  }
  bool on_number_part(std::string_view, json::error_code&) {
    Value(Kind::Number);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view, json::error_code&) { return Value(Kind::Number), true; }
  bool on_uint64(std::uint64_t, std::string_view, json::error_code&) { return Value(Kind::Number), true; }
  bool on_double(double, std::string_view, json::error_code&) { return Value(Kind::Number), true; }
  bool on_bool(bool value, json::error_code&) {
    Value(Kind::Boolean);
    if (depth_ == 1 && !members_.empty()) members_.back().Flag = value;
    return true;
  }
  bool on_null(json::error_code&) {
    Value(Kind::Null);
    return true;
  }
  bool on_comment_part(std::string_view, json::error_code&) { return true; }
  bool on_comment(std::string_view, json::error_code&) { return true; }

  Kind Top() const { return top_; }
  const std::vector<Member>& Members() const { return members_; }

 private:
  void Value(Kind kind) {
    if (depth_ == 0 && top_ == Kind::None) top_ = kind;
    if (depth_ == 1 && !members_.empty() && members_.back().ValueKind == Kind::None) {
      members_.back().ValueKind = kind;
    }
  }
  void StringPart(std::string_view s) {
    if (!in_string_) {
      Value(Kind::String);
      in_string_ = true;
    }
    if (depth_ == 1 && !members_.empty()) members_.back().Text += s;
  }

  std::size_t depth_ = 0;
  Kind top_ = Kind::None;
  bool in_string_ = false;
  std::string key_;
  std::vector<Member> members_;
};

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// UTF-8 that the parser has validated, as UTF-16.
std::u16string Utf16Of(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (code >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

// The body read by the rules of the request record, on a parse of its own.
Outcome ReadByTheRules(std::string_view body) {
  Outcome outcome;
  if (body.substr(0, kByteOrderMark.size()) == kByteOrderMark) body.remove_prefix(kByteOrderMark.size());
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<RecordingHandler> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used != body.size()) return outcome;

  const RecordingHandler& handler = parser.handler();
  if (handler.Top() == Kind::Null) {
    outcome.result = Result::Null;
    return outcome;
  }
  if (handler.Top() != Kind::Object) return outcome;
  for (const Member& member : handler.Members()) {
    const std::string name = AsciiLower(member.Name);
    bool* flag = name == "prefix" ? &outcome.input.Prefix
                 : name == "postfix" ? &outcome.input.Postfix
                 : name == "lyric"   ? &outcome.input.Lyric
                                     : nullptr;
    if (flag) {
      if (member.ValueKind != Kind::Boolean) return outcome;
      *flag = member.Flag;
    } else if (name == "text") {
      if (member.ValueKind == Kind::String) {
        outcome.input.Text = Utf16Of(member.Text);
      } else if (member.ValueKind == Kind::Null) {
        outcome.input.Text.reset();
      } else {
        return outcome;
      }
    }
  }
  outcome.result = Result::Record;
  return outcome;
}

bool HasUnpairedSurrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsSurrogatePairAt(text, i)) {
      ++i;
    } else if (IsSurrogate(text[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace furigana::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace furigana::fuzz;
  ByteCursor cursor(data, size);
  const std::uint8_t header = cursor.Byte();
  const std::vector<std::size_t> sizes = PieceSizes(header, cursor);
  const std::string_view sent = cursor.Rest();

  const Pieces pieces = Cut(sent, sizes, header);
  const Pieces whole = Cut(sent, {}, header);
  const std::string& body = whole.Bytes;
  // Built only for a failure's message.
  const auto context = [&] { return "sent: " + Printable(sent) + "\nbody: " + Printable(body); };
  FUZZ_CHECK(pieces.Bytes == body, context() + "\ndecoded in pieces: " + Printable(pieces.Bytes));
  if (DecoderFor(header)) FUZZ_CHECK(IsValidUtf8(body), context() + "\nthe decoder wrote bytes that are not UTF-8");

  const Outcome inPieces = Read(pieces);
  const Outcome atOnce = Read(Pieces{body, {body.size()}});
  const Outcome expected = ReadByTheRules(body);
  FUZZ_CHECK(SameOutcome(inPieces, atOnce),
             context() + "\nin pieces: " + Describe(inPieces) + "\nwhole: " + Describe(atOnce));
  FUZZ_CHECK(SameOutcome(atOnce, expected),
             context() + "\nreader: " + Describe(atOnce) + "\nby the rules: " + Describe(expected));
  if (atOnce.result == Result::Record && atOnce.input.Text) {
    FUZZ_CHECK(!HasUnpairedSurrogate(*atOnce.input.Text), context() + "\nText: " + Printable(*atOnce.input.Text));
  }
  return 0;
}
