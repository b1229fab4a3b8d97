// Feeds chunked request bodies to the body framer, as a connection does, in
// pieces whose size the input picks, and checks that the bytes held back for
// an unfinished chunk line or trailer stay within their limits, that the
// outcome does not depend on where the bytes are cut, and that a body built
// from known chunks comes back whole exactly when its lines and trailer keep
// to the limits, and is refused with the limit it passed otherwise.
//
// Input layout: byte 0 picks the mode (bit 0 clear: the rest is the body as
// sent; set: the rest describes chunks to build the body from), byte 1 the
// chunk line limit (16 + b % 64), byte 2 the trailer limit (16 + b % 128),
// byte 3 the size of each piece read (b + 1), byte 4 the size of the output
// the framer writes to (b % 64 + 1). A built body is a run of chunk records:
// a byte whose low five bits give the data size (0: the last chunk), whose
// next two bits give leading zeros of the size and whose top bit asks for an
// extension, the extension value's length byte if asked for, then the data; after
// the last chunk, one byte gives the number of trailer fields (b % 4), each
// with a length byte for its value.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "http/framing.h"

namespace furigana::fuzz {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using http::BodyFramer;
using http::ChunkLimits;
using http::FramingError;

constexpr std::string_view kHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Outcome {
  std::string body;
  error_code error;
  bool done = false;
  std::size_t mostHeld = 0;  // the largest unused rest kept between reads
};

std::string Describe(const Outcome& outcome) {
  return "done " + std::to_string(outcome.done) + ", error '" + outcome.error.message() + "', body " +
         Printable(outcome.body);
}

// Reads `stream` in pieces of `pieceSize` the way a connection does: put what
// is buffered, keep the unused rest, read more only when the framer asks.
Outcome Decode(std::string_view stream, std::size_t pieceSize, std::size_t outSize, ChunkLimits limits) {
  BodyFramer::Parser parser;
  parser.body_limit(boost::none);
  error_code ec;
  parser.put(boost::asio::buffer(kHead.data(), kHead.size()), ec);
  FUZZ_CHECK(!ec && parser.is_header_done() && parser.chunked(), "the request head does not parse");

  BodyFramer framer(parser, limits);
  Outcome outcome;
  std::string buffered;
  std::string out(outSize, '\0');
  while (!parser.is_done()) {
    const BodyFramer::Step step = framer.Put(buffered, out.data(), out.size());
    FUZZ_CHECK(step.Used <= buffered.size() && step.Written <= out.size(), "the framer used more than it had");
    buffered.erase(0, step.Used);
    outcome.body.append(out.data(), step.Written);
    if (step.Error) {
      outcome.error = step.Error;
      break;
    }
    if (!step.NeedsBytes) {
      // Without a read it must go on: it wrote a full output or ended the body.
      FUZZ_CHECK(step.Written == out.size() || parser.is_done(), "the framer stalled without asking for bytes");
      continue;
    }
    if (stream.empty()) break;
    const std::string_view piece = stream.substr(0, pieceSize);
    stream.remove_prefix(piece.size());
    buffered += piece;
    outcome.mostHeld = std::max(outcome.mostHeld, buffered.size() - piece.size());
  }
  outcome.done = parser.is_done();
  return outcome;
}

// Where the bytes are cut changes which of two faults is met first (a limit
// the scanner sees ahead of the parser, or the parser's own refusal), and so
// which body bytes came before it, never whether the body is refused.
bool SameOutcome(const Outcome& a, const Outcome& b) {
  if (a.error || b.error) return a.error && b.error && !a.done && !b.done;
  return a.done == b.done && a.body == b.body;
}

// A chunked body built from the input, with what decoding it must give.
struct Built {
  std::string stream;
  std::string body;
  error_code expected;  // the first limit the stream passes, in its order
};

Built Build(ByteCursor& cursor, ChunkLimits limits) {
  Built built;
  const auto line = [&](const std::string& text) {  // text without its CRLF
    if (!built.expected && text.size() + 2 > limits.MaxLine) built.expected = FramingError::ChunkLineTooLong;
    built.stream += text + "\r\n";
  };
  for (;;) {
    const std::uint8_t record = cursor.Byte();
    const std::size_t size = record & 0x1F;
    std::string text(static_cast<std::size_t>((record >> 5) & 3), '0');
    char hex[8];
    std::snprintf(hex, sizeof hex, "%zx", size);
    text += hex;
    if (record & 0x80) {
      const std::size_t length = cursor.Byte() % 48;
      text += length == 0 ? std::string(";e") : ";e=" + std::string(length, 'x');
    }
    line(text);
    if (size == 0) break;
    std::string data(cursor.Bytes(size));
    data.resize(size, 'd');  // the input may run out first
    built.stream += data + "\r\n";
    built.body += data;
  }
  std::size_t trailer = 2;  // the empty line that ends it
  std::string fields;
  for (int count = cursor.Byte() % 4; count > 0; --count) {
    const std::string field = "X-t: " + std::string(cursor.Byte() % 48, 'v') + "\r\n";
    trailer += field.size();
    fields += field;
  }
  built.stream += fields + "\r\n";
  if (!built.expected && trailer > limits.MaxTrailer) built.expected = FramingError::TrailerTooLarge;
  return built;
}

}  // namespace
}  // namespace furigana::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace furigana::fuzz;
  ByteCursor cursor(data, size);
  const bool building = cursor.Byte() & 1;
  const ChunkLimits limits{16u + cursor.Byte() % 64u, 16u + cursor.Byte() % 128u};
  const std::size_t pieceSize = cursor.Byte() + 1u;
  const std::size_t outSize = cursor.Byte() % 64u + 1u;

  std::optional<Built> built;
  if (building) built = Build(cursor, limits);
  const std::string_view stream = built ? std::string_view(built->stream) : cursor.Rest();
  const auto context = [&] {
    return "limits " + std::to_string(limits.MaxLine) + "/" + std::to_string(limits.MaxTrailer) + ", pieces of " +
           std::to_string(pieceSize) + ", output of " + std::to_string(outSize) + ", stream: " + Printable(stream);
  };

  const Outcome inPieces = Decode(stream, pieceSize, outSize, limits);
  // A rest is held only while a line (with the CRLF of the data before it) or
  // the trailer is unfinished, so it stays within their limits.
  FUZZ_CHECK(inPieces.mostHeld <= 2 + limits.MaxLine + limits.MaxTrailer,
             context() + "\nheld back " + std::to_string(inPieces.mostHeld) + " bytes");
  const Outcome whole = Decode(stream, stream.size() + 1, 4096, limits);
  FUZZ_CHECK(SameOutcome(inPieces, whole),
             context() + "\nin pieces: " + Describe(inPieces) + "\nwhole: " + Describe(whole));

  if (built) {
    const bool refused = static_cast<bool>(built->expected);
    FUZZ_CHECK(inPieces.error == built->expected && inPieces.done == !refused,
               context() + "\nexpected '" + built->expected.message() + "', got " + Describe(inPieces));
    if (!refused) FUZZ_CHECK(inPieces.body == built->body, context() + "\nbody: " + Printable(built->body));
  }
  return 0;
}
