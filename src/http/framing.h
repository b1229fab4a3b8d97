#pragma once

// Framing rules of a request that the body parser leaves to its user: which
// heads the server refuses before routing (request smuggling, missing Host),
// and how much of a chunked body's framing it holds while waiting for a line
// to end. Free of sockets, so that the tests and the fuzz targets drive the
// same code as a connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

namespace furigana::http {

// Why a request is answered before it is routed, and with which status; the
// connection closes after the answer.
struct HeadRefusal {
  int Status;
  std::string Reason;
};

// Checks a parsed request head against the framing that the server accepts:
// a Transfer-Encoding whose last coding is not "chunked" (or that names
// "chunked" twice, or comes in an HTTP/1.0 request) leaves the body's end in
// doubt and gets 400; a coding before "chunked" that the server does not
// implement (gzip, ...) gets 501; an HTTP/1.1 request without a Host, any
// request with two, and a target that is neither origin-form ("/..."),
// absolute-form ("http://host/...") nor "*" for OPTIONS get 400.
// `parserChunked` is the body parser's own reading: the request is accepted
// as chunked only when both agree. None when the head may be served.
std::optional<HeadRefusal> CheckRequestHead(const boost::beast::http::request_header<>& head, bool parserChunked);

// The category of every error that the request parser reports (a bad method,
// a broken chunk size, a head over its limit, ...): the client's bytes are at
// fault, not the socket, and the client is answered.
const boost::system::error_category& ParserErrorCategory();

// Failures of a chunked body's framing that the body parser does not report.
enum class FramingError {
  ChunkLineTooLong = 1,  // a chunk-size line with its extensions passed its limit
  TrailerTooLarge,       // the trailer section passed its limit
  QuoteAcrossLineEnd,    // a quoted extension value holds a CR or LF
};

// The category of the FramingError codes, and the code of one: found by
// argument lookup, so that a FramingError converts to an error_code and
// compares with one.
const boost::system::error_category& FramingErrorCategory();
boost::system::error_code make_error_code(FramingError error);

// How much of a chunked body's framing is held at most while a line is unfinished.
struct ChunkLimits {
  std::size_t MaxLine = 4096;        // chunk size, extensions and the line's CRLF
  std::size_t MaxTrailer = 32 * 1024;  // trailer fields and the empty line that ends them
};

// Follows the framing of a chunked body byte by byte, ahead of the parser,
// and refuses a chunk line or a trailer section that passes its limit. The
// parser holds a line back until its CRLF arrives and the whole trailer until
// its empty line, so without these limits a client decides how much memory it
// takes. The parser also reads a quoted extension value past the line's end,
// holding every later byte while the quote stays open: a CR or LF inside
// quotes, which the grammar forbids, is refused here. Each byte is looked at
// once; a line the parser will refuse for its syntax otherwise is left to the
// parser, and nothing past the body's end is looked at.
class ChunkedFramingScanner {
 public:
  explicit ChunkedFramingScanner(ChunkLimits limits) : limits_(limits) {}

  // Scans the next bytes of the body, in order. An error is final: every later
  // call gives it again.
  boost::system::error_code Scan(std::string_view bytes);
  // The empty line that ends the trailer has been seen.
  bool Ended() const { return state_ == State::Ended; }

 private:
  enum class State { Size, Line, Data, DataEnd, Trailer, Ended, Lost, Failed };

  void StartSizeLine();
  void EndSizeLine();

  ChunkLimits limits_;
  State state_ = State::Size;
  FramingError failure_{};
  std::size_t lineBytes_ = 0;  // of the line being scanned
  bool afterCr_ = false;
  bool quoted_ = false;   // inside a quoted extension value
  bool escaped_ = false;  // ... just after its backslash
  std::size_t digits_ = 0;  // hex digits that begin the size line
  bool overflow_ = false;   // ... more than 64 bits of them
  std::uint64_t size_ = 0;
  std::uint64_t dataLeft_ = 0;
  std::size_t trailerBytes_ = 0;
};

// Feeds a request body from the bytes a connection has read to the body
// parser, bounding what chunk framing may keep buffered. The connection reads
// from its socket and hands each body piece on; this decides.
class BodyFramer {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // `parser` has read the head of its request, and outlives the framer.
  BodyFramer(Parser& parser, ChunkLimits limits);

  struct Step {
    std::size_t Used = 0;        // bytes taken from the front of the buffered bytes
    std::size_t Written = 0;     // body bytes written to the output
    bool NeedsBytes = false;     // nothing more can be parsed until more bytes are read
    boost::system::error_code Error;  // the parser's, or a FramingError
  };

  // Parses from the front of `buffered` (the bytes read and not yet used;
  // those seen by an earlier call come first) and writes body bytes to `out`,
  // at most `outSize`. Stops when the body ends, the output is full, the
  // buffered bytes run out or the framing fails.
  Step Put(std::string_view buffered, char* out, std::size_t outSize);

 private:
  Parser* parser_;  // a pointer, so that a request's body state can be reset by assignment
  std::optional<ChunkedFramingScanner> scanner_;  // for a chunked body
  std::size_t scanned_ = 0;  // buffered bytes at the front that the scanner has seen
  boost::system::error_code failure_;
};

}  // namespace furigana::http

namespace boost::system {
template <>
struct is_error_code_enum<furigana::http::FramingError> : std::true_type {};
}  // namespace boost::system
