/*
 * Implements the head checks and the bounding of chunked framing. CheckRequestHead applies the
 * Transfer-Encoding rules first, then the Host count and the target's form. For a chunked body,
 * BodyFramer runs every newly buffered byte through a ChunkedFramingScanner before the beast
 * parser sees those bytes. A line or trailer over its limit is therefore refused before the parser
 * can keep buffering it. scanned_ records how much of the buffer the scanner has seen across calls
 * and shrinks by what the parser consumes.
 */
#include "http/framing.h"

#include <algorithm>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/syntax.h"
#include "platform/text.h"

namespace furigana::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::iequals;
using boost::system::error_code;

constexpr std::string_view kChunked = "chunked";

struct Coding {
  std::string_view Name;
  bool HasParameters = false;
};

// The codings of every Transfer-Encoding line, in order; empty list elements
// are skipped as the list syntax allows.
std::vector<Coding> TransferCodings(const bhttp::request_header<>& head) {
  std::vector<Coding> codings;
  for (auto field = head.find(bhttp::field::transfer_encoding);
       field != head.end() && field->name() == bhttp::field::transfer_encoding; ++field) {
    // Each field value is split at commas, then at ';'. "gzip, ,chunked;q=1" yields gzip without
    // parameters and chunked with parameters.
    std::string_view list = field->value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view element = TrimWhitespace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (element.empty()) continue;
      const std::size_t semicolon = element.find(';');
      // A coding with parameters is recorded, so that "chunked;x=1" does not count as the framing
      // coding.
      codings.push_back({TrimWhitespace(element.substr(0, semicolon)), semicolon != std::string_view::npos});
    }
  }
  return codings;
}

std::optional<HeadRefusal> CheckTransferEncoding(const bhttp::request_header<>& head, bool parserChunked) {
  if (head.find(bhttp::field::transfer_encoding) == head.end()) return std::nullopt;
  // HTTP/1.0 has no chunked coding: a body so framed has no end the server can trust.
  if (head.version() < 11) return HeadRefusal{400, "Transfer-Encoding in an HTTP/1.0 request."};
  const std::vector<Coding> codings = TransferCodings(head);
  const auto isChunked = [](const Coding& coding) {
    return !coding.HasParameters && iequals(coding.Name, kChunked);
  };
  // Only a final "chunked" tells where the body ends; anything else would leave
  // the rest of the stream to be read as the next request.
  if (codings.empty() || !isChunked(codings.back())) {
    return HeadRefusal{400, "The final transfer coding is not chunked."};
  }
  // Every coding before the last is checked. "chunked, chunked" gets 400, and "gzip, chunked"
  // passes here and gets 501 below.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (!IsToken(codings[i].Name)) return HeadRefusal{400, "A transfer coding is not a token."};
    if (iequals(codings[i].Name, kChunked)) return HeadRefusal{400, "The chunked coding is applied twice."};
  }
  if (codings.size() > 1) {
    return HeadRefusal{501, "The transfer coding '" + std::string(codings.front().Name) + "' is not implemented."};
  }
  // The head and beast's own reading must agree that the body is chunked, or the two could find
  // different ends to the body.
  if (!parserChunked) return HeadRefusal{400, "The chunked framing was not recognised."};
  return std::nullopt;
}

bool IsAbsoluteForm(std::string_view target) {
  const std::size_t colon = target.find("://");
  return colon != std::string_view::npos && IsSchemeName(target.substr(0, colon));
}

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "chunked framing"; }
  std::string message(int value) const override {
    switch (static_cast<FramingError>(value)) {
      case FramingError::ChunkLineTooLong: return "chunk line too long";
      case FramingError::TrailerTooLarge: return "trailer section too large";
      case FramingError::QuoteAcrossLineEnd: return "chunk extension quoted across its line's end";
    }
    return "chunked framing error";
  }
};

// Its caller has already checked that c is a hex digit. "| 0x20" lowercases a letter: 'B' becomes
// 'b', which gives 11.
unsigned HexValue(char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

}  // namespace

std::optional<HeadRefusal> CheckRequestHead(const bhttp::request_header<>& head, bool parserChunked) {
  if (auto refusal = CheckTransferEncoding(head, parserChunked)) return refusal;

  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1) return HeadRefusal{400, "More than one Host header."};
  if (hosts == 0 && head.version() >= 11) return HeadRefusal{400, "An HTTP/1.1 request without a Host header."};

  const std::string_view target = head.target();
  // "*" is accepted only as the target of OPTIONS.
  const bool asterisk = target == "*" && head.method() == bhttp::verb::options;
  if (!target.starts_with('/') && !asterisk && !IsAbsoluteForm(target)) {
    return HeadRefusal{400, "The request target is not in a form the server accepts."};
  }
  return std::nullopt;
}

const boost::system::error_category& ParserErrorCategory() {
  // Every beast http error shares one category, so the category of any one of them serves.
  return bhttp::make_error_code(bhttp::error::bad_method).category();
}

const boost::system::error_category& FramingErrorCategory() {
  // One static instance, so that codes made at different places compare equal.
  static const FramingCategory category;
  return category;
}

boost::system::error_code make_error_code(FramingError error) {
  return {static_cast<int>(error), FramingErrorCategory()};
}

error_code ChunkedFramingScanner::Scan(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    switch (state_) {
      case State::Size:
        if (IsAsciiHexDigit(*p)) {
          // A size past 64 bits makes a line the parser refuses; it may still be only as long as the limit.
          if (size_ > (UINT64_MAX >> 4)) overflow_ = true;
          size_ = (size_ << 4) | HexValue(*p);
          ++digits_;
          ++lineBytes_;
          ++p;
          if (lineBytes_ > limits_.MaxLine) {
            failure_ = FramingError::ChunkLineTooLong;
            state_ = State::Failed;
          }
          continue;
        }
        // The first byte that is not a hex digit is not consumed here; it falls through and is
        // read as part of the extensions or the CRLF.
        state_ = State::Line;
        [[fallthrough]];
      case State::Line: {
        // The parser ends a line only at CRLF; a bare LF is part of it.
        const char c = *p++;
        ++lineBytes_;
        if (quoted_) {
          if (c == '\r' || c == '\n') {
            failure_ = FramingError::QuoteAcrossLineEnd;
            state_ = State::Failed;
            continue;
          }
          // A backslash escapes the next byte, so \" does not close the quoted value.
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            quoted_ = false;
          }
        } else if (c == '"') {
          quoted_ = true;
        }
        const bool ends = afterCr_ && c == '\n';
        afterCr_ = c == '\r';
        // The limit is checked before the line may end, so the CRLF counts towards it. With
        // MaxLine 4096, a line of 4095 bytes followed by CRLF is refused.
        if (lineBytes_ > limits_.MaxLine) {
          failure_ = FramingError::ChunkLineTooLong;
          state_ = State::Failed;
        } else if (ends) {
          EndSizeLine();
        }
        continue;
      }
      case State::Data: {
        const auto available = static_cast<std::uint64_t>(end - p);
        // The chunk's data is skipped in bulk. A chunk that runs past these bytes carries its
        // remainder in dataLeft_ to the next call.
        const std::uint64_t taken = std::min(available, dataLeft_);
        p += taken;
        dataLeft_ -= taken;
        if (dataLeft_ == 0) {
          state_ = State::DataEnd;
          lineBytes_ = 0;
        }
        continue;
      }
      case State::DataEnd:
        // The CRLF after the data; the parser refuses anything else.
        ++p;
        // lineBytes_ was reset to 0 when the data ended, so this counts the two bytes after it.
        if (++lineBytes_ == 2) StartSizeLine();
        continue;
      case State::Trailer: {
        const char c = *p++;
        ++lineBytes_;
        // trailerBytes_ is never reset, so MaxTrailer bounds the whole trailer section, the final
        // empty line included.
        if (++trailerBytes_ > limits_.MaxTrailer) {
          failure_ = FramingError::TrailerTooLarge;
          state_ = State::Failed;
          continue;
        }
        const bool ends = afterCr_ && c == '\n';
        afterCr_ = c == '\r';
        if (!ends) continue;
        // A line that ends after exactly two bytes held only the CRLF, so it is the empty line
        // that ends the trailer.
        if (lineBytes_ == 2) {
          state_ = State::Ended;  // the empty line
        } else {
          lineBytes_ = 0;
        }
        continue;
      }
      case State::Ended:
      case State::Lost:
        // Once the body has ended or the parser is left to refuse a size line, the remaining bytes
        // are not looked at.
        return {};
      case State::Failed:
        return failure_;
    }
  }
  return state_ == State::Failed ? error_code(failure_) : error_code();
}

void ChunkedFramingScanner::StartSizeLine() {
  state_ = State::Size;
  lineBytes_ = 0;
  digits_ = 0;
  overflow_ = false;
  size_ = 0;
  afterCr_ = false;
  quoted_ = false;
  escaped_ = false;
}

void ChunkedFramingScanner::EndSizeLine() {
  afterCr_ = false;
  // With no digits or an overflowed size, the parser refuses the line itself, so scanning stops.
  if (digits_ == 0 || overflow_) {
    state_ = State::Lost;  // the parser refuses this line; nothing after it is read
    return;
  }
  if (size_ == 0) {
    state_ = State::Trailer;
    lineBytes_ = 0;
    return;
  }
  // "1a;x=1\r\n" leaves size_ at 26, so 26 data bytes follow.
  state_ = State::Data;
  dataLeft_ = size_;
}

BodyFramer::BodyFramer(Parser& parser, ChunkLimits limits) : parser_(&parser) {
  if (parser_->chunked()) scanner_.emplace(limits);
  // Eager parsing lets one put consume several chunks, so Put is not called once per chunk.
  parser_->eager(true);  // several chunks per call, not one
}

BodyFramer::Step BodyFramer::Put(std::string_view buffered, char* out, std::size_t outSize) {
  Step step;
  if (failure_) {
    step.Error = failure_;
    return step;
  }
  // Only the bytes past scanned_ are new to the scanner. With 100 bytes buffered and 60 already
  // scanned, 40 are scanned.
  if (scanner_ && buffered.size() > scanned_) {
    if (const error_code ec = scanner_->Scan(buffered.substr(scanned_)); ec) {
      failure_ = step.Error = ec;
      return step;
    }
    scanned_ = buffered.size();
  }
  // A finished body gives a Step with nothing used and NeedsBytes false.
  if (parser_->is_done()) return step;

  auto& body = parser_->get().body();
  body.data = out;
  body.size = outSize;
  error_code ec;
  step.Used = buffered.empty() ? 0 : parser_->put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
  // The buffer_body advances into out and shrinks its size, so the room left is subtracted. An
  // output of 512 bytes with 12 left means 500 were written.
  step.Written = outSize - body.size;
  // The parser consumed Used bytes from the front, so the scanned prefix shrinks with it. With 100
  // scanned and 70 used, 30 remain scanned. min keeps it at 0 when there is no scanner.
  scanned_ -= std::min(scanned_, step.Used);
  // need_more means the parser awaits more bytes. need_buffer only means the output is full, so it
  // is not a failure.
  if (buffered.empty() || ec == bhttp::error::need_more) {
    step.NeedsBytes = true;
  } else if (ec && ec != bhttp::error::need_buffer) {
    failure_ = step.Error = ec;
  } else if (!parser_->is_done() && step.Written < outSize) {
    // The output has room, so the parser stopped for want of bytes: the body goes on in bytes not yet read.
    step.NeedsBytes = true;
  }
  return step;
}

}  // namespace furigana::http
