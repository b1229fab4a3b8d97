#include "http/request_body.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace furigana::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::size_t kPieceSize = 16 * 1024;        // most bytes handed to a sink at once
constexpr std::uint64_t kMaxDrainBytes = 64 * 1024;  // an unread rest that is still read to keep the connection ...
constexpr auto kDrainTime = 1s;                      // ... if it arrives this quickly
constexpr std::size_t kDrainPieceSize = 4096;
constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

RequestBody::Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<RequestBody::Clock::duration>(std::chrono::duration<double>(seconds));
}

// The failure that a read error, or an error of the framing, gives the handler.
std::exception_ptr ReadFailure(const error_code& ec) {
  if (ec == asio::error::timed_out) {
    return std::make_exception_ptr(BadHttpRequestException(
        408, "Reading the request body timed out due to data arriving too slowly."));
  }
  if (ec == asio::error::eof) {
    return std::make_exception_ptr(BadHttpRequestException(400, "Unexpected end of request content."));
  }
  if (ec.category() == ParserErrorCategory() || ec.category() == FramingErrorCategory()) {
    return std::make_exception_ptr(BadHttpRequestException(400, "Malformed request body: " + ec.message()));
  }
  return std::make_exception_ptr(HttpIoException("Reading the request body failed: " + ec.message()));
}

}  // namespace

void RequestBody::Begin(Parser& parser, bool expectsContinue) {
  parser_ = &parser;
  state_ = {};
  state_.ExpectsContinue = expectsContinue;
}

asio::awaitable<void> RequestBody::ReadBodyAsync(std::function<void(std::string_view)> sink) {
  if (state_.Failure) std::rethrow_exception(state_.Failure);
  // Nothing left to read: no body, or one that an earlier call read whole.
  if (parser_ == nullptr || parser_->is_done()) co_return;
  if (!state_.Started) co_await Start();

  const auto piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
  while (!parser_->is_done()) {
    const BodyFramer::Step step = Framer().Put(transport_.Buffered(), piece.get(), kPieceSize);
    transport_.Buffer().consume(step.Used);
    if (step.Written > 0) {
      state_.Bytes += step.Written;
      if (state_.Bytes > options_.MaxRequestBodySize) Fail(TooLarge());
      sink(std::string_view(piece.get(), step.Written));
    }
    if (step.Error) Fail(ReadFailure(step.Error));
    if (!step.NeedsBytes) continue;
    transport_.ArmDeadline(Deadline());
    const Transport::ReadResult read = co_await transport_.ReadMore();
    transport_.DisarmDeadline();
    state_.WireBytes += read.Bytes;
    if (read.Error) Fail(ReadFailure(read.Error));
  }
}

asio::awaitable<void> RequestBody::Start() {
  state_.Started = true;
  state_.Start = Clock::now();
  state_.WireBytes = transport_.Buffer().size();  // came with the head
  if (const auto declared = parser_->content_length(); declared && *declared > options_.MaxRequestBodySize) {
    Fail(TooLarge());  // refused before a byte of it is read
  }
  if (state_.ExpectsContinue) co_await SendContinue();
}

asio::awaitable<void> RequestBody::SendContinue() {
  state_.ContinueSent = true;
  // A failed write leaves the client gone; the read that follows reports the broken connection.
  std::vector<asio::const_buffer> interim{asio::buffer(kContinueResponse)};
  co_await transport_.WriteAll(std::move(interim), options_.WriteStallTimeout);
}

asio::awaitable<bool> RequestBody::Drain() {
  if (parser_->is_done()) co_return true;
  // After a failed read the stream holds no trustworthy request boundary.
  if (state_.Failure) co_return false;
  // The client may wait for a 100 Continue that never came, and never send the rest.
  if (state_.ExpectsContinue && !state_.ContinueSent) co_return false;
  // A long rest costs more to read than a new connection does.
  if (const auto remaining = parser_->content_length_remaining(); remaining && *remaining > kMaxDrainBytes) {
    co_return false;
  }
  // Bounded by the bytes read, framing and all, and by the time they take.
  transport_.ArmDeadline(Clock::now() + kDrainTime);
  std::uint64_t drained = 0;
  std::array<char, kDrainPieceSize> piece;
  bool complete = false;
  for (;;) {
    const BodyFramer::Step step = Framer().Put(transport_.Buffered(), piece.data(), piece.size());
    transport_.Buffer().consume(step.Used);
    if (step.Error) break;
    if (parser_->is_done()) {
      complete = true;
      break;
    }
    if (!step.NeedsBytes) continue;
    const Transport::ReadResult read = co_await transport_.ReadMore();
    drained += read.Bytes;
    if (read.Error || drained > kMaxDrainBytes) break;
  }
  transport_.DisarmDeadline();
  co_return complete;
}

BodyFramer& RequestBody::Framer() {
  if (!state_.Framer) state_.Framer.emplace(*parser_, ChunkLimits{kMaxChunkLine, options_.MaxRequestHeadersSize});
  return *state_.Framer;
}

RequestBody::Clock::time_point RequestBody::Deadline() const {
  // No minimum rate: a body may take as long as it likes.
  if (options_.MinRequestBodyDataRate <= 0) return Clock::time_point::max();
  // Slower than the minimum rate once the grace period is over: the bytes so far
  // pay for bytes/rate seconds since the body started. Framing bytes pay too;
  // the framer bounds how many of them a chunk or a trailer may have.
  const auto earned = Seconds(static_cast<double>(state_.WireBytes) / options_.MinRequestBodyDataRate);
  return state_.Start + std::max<Clock::duration>(options_.MinRequestBodyDataRateGrace, earned);
}

std::exception_ptr RequestBody::TooLarge() const {
  return std::make_exception_ptr(BadHttpRequestException(
      413, "Request body too large. The max request body size is " + std::to_string(options_.MaxRequestBodySize) +
               " bytes."));
}

void RequestBody::Fail(std::exception_ptr failure) {
  state_.Failure = failure;
  std::rethrow_exception(failure);
}

}  // namespace furigana::http
