#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "http/framing.h"
#include "http/server.h"
#include "http/transport.h"

namespace furigana::http {

// The body of the request a connection serves: streamed to the handler that
// reads it, under the server's limits, and drained by the connection when the
// handler leaves some of it unread. One per connection, begun anew for each
// request; it reads through the connection's transport.
class RequestBody final : public HttpBodySource {
 public:
  using Parser = BodyFramer::Parser;
  using Clock = Transport::Clock;

  // The most bytes of a chunk's size line with its extensions: the framing's own limit.
  static constexpr std::size_t kMaxChunkLine = ChunkLimits{}.MaxLine;

  // `transport` and `options` outlive the body.
  RequestBody(Transport& transport, const ServerOptions& options) : transport_(transport), options_(options) {}

  // Starts the body of the request whose head `parser` has read, forgetting
  // the last request's. `expectsContinue`: the client waits for a 100 Continue
  // before it sends the body.
  void Begin(Parser& parser, bool expectsContinue);

  // Streams the body into `sink` as HttpContext::ReadBodyAsync says: 413 for
  // a body over MaxRequestBodySize (at once when its length says so), 408 for
  // one slower than MinRequestBodyDataRate after the grace period, 400 for
  // broken framing or a body cut short; a failure is given again to every
  // later call.
  boost::asio::awaitable<void> ReadBodyAsync(std::function<void(std::string_view)> sink) override;
  bool ClientGone() const override { return transport_.ClientGone(); }

  // Whether the whole body has been read.
  bool Complete() const { return parser_->is_done(); }

  // Reads and drops the rest of the body, when it is short and comes quickly,
  // so that the connection can carry another request. True when the body is
  // then complete; false leaves the connection to close.
  boost::asio::awaitable<bool> Drain();

 private:
  // Everything that belongs to one request's body, reset as a whole by Begin.
  struct State {
    std::optional<BodyFramer> Framer;  // made when the body is first read or drained
    bool Started = false;
    std::exception_ptr Failure;  // the body read failed; the rest of the stream is unusable
    std::uint64_t Bytes = 0;      // of the body itself, for the size limit
    std::uint64_t WireBytes = 0;  // every byte received since the body began, framing too, for the rate
    Clock::time_point Start{};
    bool ExpectsContinue = false;
    bool ContinueSent = false;
  };

  boost::asio::awaitable<void> Start();
  boost::asio::awaitable<void> SendContinue();
  BodyFramer& Framer();
  Clock::time_point Deadline() const;
  std::exception_ptr TooLarge() const;
  [[noreturn]] void Fail(std::exception_ptr failure);

  Transport& transport_;
  const ServerOptions& options_;
  Parser* parser_ = nullptr;
  State state_;
};

}  // namespace furigana::http
