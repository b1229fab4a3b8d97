/*
 * Checks the chunked-body guards in two layers. ChunkedFramingScanner watches raw bytes for chunk
 * lines, trailers and quoted extensions that break small limits. BodyFramer sits in front of a
 * Beast request parser and decodes a body through a small output buffer. Each scanner case runs
 * once as a whole and once a byte at a time, so the scanner has to carry its state across calls.
 * Decode copies a connection's read loop and records how much unused input it had to hold, which
 * is how the tests show that a flood is refused before it piles up.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace furigana::http {
namespace {

using boost::system::error_code;

// Limits small enough to reach in a few bytes. The cases below show a chunk line cut at 16 bytes
// counting its CRLF: "1;" plus 12 'e' plus CRLF passes, and one more 'e' fails. They show the
// trailer cut at 32 bytes: "X-a: " plus 23 'b', its CRLF and the closing CRLF.
constexpr ChunkLimits kSmall{16, 32};

// One input, the error Scan must return after the input's last byte, and whether the scanner must
// by then have seen the end of the chunked body.
struct ScanCase {
  std::string name;
  std::string bytes;
  error_code expected;
  bool ended;
};

TEST(ChunkedFramingScannerTest, BoundsChunkLinesAndTrailersWhereverTheBytesAreCut) {
  const error_code ok;
  const error_code lineTooLong = FramingError::ChunkLineTooLong;
  const error_code trailerTooLarge = FramingError::TrailerTooLarge;
  const error_code quoteAcrossLineEnd = FramingError::QuoteAcrossLineEnd;
  // A lone line feed neither ends a line nor starts a new one, so "1;" plus 16 more bytes without
  // a CRLF fails. The 0x40 = 64 line feeds sent as chunk data must not count toward the line
  // limit.
  const std::vector<ScanCase> cases = {
      {"plain body", "5\r\nhello\r\n0\r\n\r\n", ok, true},
      {"line of exactly the limit", "1;" + std::string(12, 'e') + "\r\nx\r\n0\r\n\r\n", ok, true},
      {"line one byte over", "1;" + std::string(13, 'e') + "\r\nx\r\n0\r\n\r\n", lineTooLong, false},
      {"extension that never ends", "1;" + std::string(40, 'e'), lineTooLong, false},
      {"size of endless zeros", std::string(17, '0'), lineTooLong, false},
      {"zeros up to the limit", std::string(13, '0') + "1\r\nx\r\n0\r\n\r\n", ok, true},
      {"last chunk line over the limit", "0;" + std::string(13, 'e') + "\r\n\r\n", lineTooLong, false},
      {"bare line feed is no line end", "1;" + std::string(6, '\n') + std::string(10, 'e'), lineTooLong, false},
      {"data is no line however long", "40\r\n" + std::string(64, '\n') + "\r\n0\r\n\r\n", ok, true},
      {"trailer of exactly the limit", "0\r\n" + std::string("X-a: ") + std::string(23, 'b') + "\r\n\r\n", ok, true},
      {"trailer one byte over", "0\r\n" + std::string("X-a: ") + std::string(24, 'b') + "\r\n\r\n", trailerTooLarge,
       false},
      {"trailer that never ends", "0\r\n" + std::string(40, 'X'), trailerTooLarge, false},
      {"trailer of short lines", "0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", ok, true},
      {"quoted extension", "1;a=\"x;\\\"y\"\r\nx\r\n0\r\n\r\n", ok, true},
      // The parser would read on through the line's end for the closing quote, holding all that follows.
      {"quote open at the line's end", "1;a=\"x\r\nx\r\n1\r\nx\r\n", quoteAcrossLineEnd, false},
      {"escaped line feed in quotes", "1;a=\"\\\n\"\r\nx\r\n0\r\n\r\n", quoteAcrossLineEnd, false},
      {"quote open in the last chunk", "0;a=\"\r\n\r\n", quoteAcrossLineEnd, false},
      // The parser refuses a size that is no hex number; nothing after it is read.
      {"broken size left to the parser", "zz\r\n" + std::string(100, 'x'), ok, false},
      {"bytes past the end are not looked at", "0\r\n\r\n" + std::string(100, 'x'), ok, true},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One call sees every byte, so each limit is judged on the complete input.
    ChunkedFramingScanner whole(kSmall);
    EXPECT_EQ(whole.Scan(c.bytes), c.expected);
    EXPECT_EQ(whole.Ended(), c.ended);

    // Here each call sees one byte, so a line's length, an open quote and the trailer size must be
    // carried between calls.
    ChunkedFramingScanner byByte(kSmall);
    error_code last;
    // Only the last call's result is compared: once a limit is hit, every later Scan returns the
    // same error, as AFailureIsFinal checks.
    for (const char byte : c.bytes) last = byByte.Scan(std::string_view(&byte, 1));
    EXPECT_EQ(last, c.expected);
    EXPECT_EQ(byByte.Ended(), c.ended);
  }
}

TEST(ChunkedFramingScannerTest, AFailureIsFinal) {
  ChunkedFramingScanner scanner(kSmall);
  // Twenty zeros pass the 16-byte line limit with no line end. The well-formed rest sent next must
  // not clear the error.
  ASSERT_EQ(scanner.Scan(std::string(20, '0')), error_code(FramingError::ChunkLineTooLong));
  EXPECT_EQ(scanner.Scan("\r\n0\r\n\r\n"), error_code(FramingError::ChunkLineTooLong));
}

// A parser that has read the head of a chunked POST, as a connection hands it to the framer.
struct ChunkedRequest {
  BodyFramer::Parser parser;
  // Beast's own body limit is lifted so that only the framer's limits can stop a body. The parsed
  // head leaves the parser waiting for the chunked body, and the error from put is ignored because
  // the head is fixed.
  ChunkedRequest() {
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    error_code ec;
    parser.body_limit(boost::none);
    parser.put(boost::asio::buffer(head), ec);
  }
};

// What Decode got: the decoded body, the first error a step reported, and the peak number of bytes
// held unused.
struct Decoded {
  std::string body;
  error_code error;
  std::size_t mostBuffered = 0;  // the largest unused rest the connection had to keep
};

// Feeds `stream` in pieces of `pieceSize` the way a connection does: read,
// put, keep the unused rest, read more only when the framer asks for it.
Decoded Decode(const std::string& stream, std::size_t pieceSize, ChunkLimits limits) {
  ChunkedRequest request;
  BodyFramer framer(request.parser, limits);
  Decoded decoded;
  std::string buffered;
  std::size_t sent = 0;
  char out[7];  // small, so that the output fills often
  while (!request.parser.is_done()) {
    // Put takes a prefix of buffered (Used), writes at most 7 decoded bytes to out (Written), and
    // says through NeedsBytes whether it must have more input to go on.
    const BodyFramer::Step step = framer.Put(buffered, out, sizeof out);
    // Only the used prefix is dropped. The rest is offered again together with the next piece, the
    // way a connection keeps its unread buffer.
    buffered.erase(0, step.Used);
    decoded.body.append(out, step.Written);
    if (step.Error) {
      decoded.error = step.Error;
      break;
    }
    // A step that did not ask for bytes, for instance because out was full, is repeated on the
    // same buffer before anything more is read.
    if (!step.NeedsBytes) continue;
    // All input was offered and the framer still wants more. The loop ends with no error and with
    // whatever body was decoded so far.
    if (sent == stream.size()) break;
    buffered += stream.substr(sent, pieceSize);
    // sent is capped at the stream's size, so the equality check above can end the loop.
    sent = std::min(stream.size(), sent + pieceSize);
    decoded.mostBuffered = std::max(decoded.mostBuffered, buffered.size());
  }
  return decoded;
}

TEST(BodyFramerTest, DecodesChunksInAnyPiecesAndStopsAtAFramingLimit) {
  const std::string body = "5;name=\"v\"\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n";
  // A 64 KiB chunk extension with no line end, which must be refused once the default line limit
  // is passed.
  const std::string flood = "1;" + std::string(64 * 1024, 'e');
  for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    const Decoded good = Decode(body, pieceSize, ChunkLimits{});
    EXPECT_FALSE(good.error) << good.error.message();
    EXPECT_EQ(good.body, "hello world");

    const Decoded refused = Decode(flood, pieceSize, ChunkLimits{});
    EXPECT_EQ(refused.error, error_code(FramingError::ChunkLineTooLong));
    // The held bytes never exceed one line limit plus the last piece. The flood is refused as it
    // arrives, not after it has been buffered.
    EXPECT_LE(refused.mostBuffered, ChunkLimits{}.MaxLine + pieceSize);
  }
}

TEST(BodyFramerTest, ParserErrorsPassThrough) {
  // The scanner leaves a size that is no hex number to the parser (see "broken size left to the
  // parser"), so Beast's bad_chunk must come back unchanged.
  const Decoded broken = Decode("zz\r\nabc\r\n0\r\n\r\n", 4096, ChunkLimits{});
  EXPECT_EQ(broken.error, boost::beast::http::error::bad_chunk);
}

}  // namespace
}  // namespace furigana::http
