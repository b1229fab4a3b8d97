#include "http/transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

namespace furigana::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint64_t kMaxLingerBytes = 1 << 20;  // what a closing connection reads and drops at most ...
constexpr auto kLingerTime = 1s;                    // ... and for how long
constexpr std::size_t kLingerPieceSize = 4096;

}  // namespace

Transport::Transport(Socket socket, std::size_t maxBuffered)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      buffer_(maxBuffered),
      descriptor_(socket_.native_handle()) {}

Transport::~Transport() = default;

std::string_view Transport::Buffered() const {
  const auto bytes = buffer_.data();
  return {static_cast<const char*>(bytes.data()), bytes.size()};
}

asio::awaitable<Transport::ReadResult> Transport::ReadMore(std::size_t most) {
  if (deadlinePassed_) co_return ReadResult{asio::error::timed_out};
  // Every caller reads only when its parser cannot go on without more, and
  // the parser and the framer bound what they hold back: this is a last guard.
  const std::size_t room = std::min(most, buffer_.max_size() - buffer_.size());
  if (room == 0) co_return ReadResult{boost::beast::http::error::buffer_overflow};
  auto [ec, received] = co_await socket_.async_read_some(buffer_.prepare(room), kAwaitTuple);
  buffer_.commit(received);
  // A read that completed just as the deadline passed is late all the same:
  // the cancel may have found no read to cancel, and the next would go on.
  if (deadlinePassed_) ec = asio::error::timed_out;
  co_return ReadResult{ec, received};
}

asio::awaitable<bool> Transport::WriteAll(std::vector<asio::const_buffer> buffers, Clock::duration stallTimeout) {
  // A deadline per write, not per answer: a client that keeps taking bytes may
  // take its time over a large answer, one that takes none is let go. Each
  // write gathers every buffer left, so that a small answer goes out whole.
  std::size_t next = 0;  // the first buffer not yet written out
  for (;;) {
    while (next < buffers.size() && buffers[next].size() == 0) ++next;
    if (next == buffers.size()) break;
    ArmDeadline(Clock::now() + stallTimeout);
    auto [ec, sent] = co_await socket_.async_write_some(std::span(buffers).subspan(next), kAwaitTuple);
    if (ec || DeadlinePassed()) {
      // A client that went away or stopped reading is no failure of ours.
      DisarmDeadline();
      clientGone_ = true;
      co_return false;
    }
    for (; sent > 0; ++next) {
      const std::size_t taken = std::min(sent, buffers[next].size());
      buffers[next] += taken;
      sent -= taken;
      if (buffers[next].size() > 0) break;
    }
  }
  DisarmDeadline();
  co_return true;
}

asio::awaitable<void> Transport::Close(bool linger) {
  error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  if (linger) {
    ArmDeadline(Clock::now() + kLingerTime);
    std::array<char, kLingerPieceSize> sink;
    for (std::uint64_t dropped = 0; dropped < kMaxLingerBytes;) {
      const auto [ec, received] = co_await socket_.async_read_some(asio::buffer(sink), kAwaitTuple);
      if (ec || DeadlinePassed()) break;
      dropped += received;
    }
    DisarmDeadline();
  }
  CloseSocket();
}

void Transport::Cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

void Transport::CloseSocket() {
  descriptor_ = -1;
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();  // its wait owns the transport: let it go now rather than at the deadline
}

void Transport::ArmDeadline(Clock::time_point when) {
  deadlinePassed_ = false;
  deadline_ = when;
  // A wait that ends no later than this deadline looks again when it ends, so
  // most requests, whose deadlines only move later, leave the timer alone.
  if (!timerWaiting_ || timer_.expiry() > when) StartTimer(when);
}

void Transport::DisarmDeadline() { deadline_ = Clock::time_point::max(); }

void Transport::StartTimer(Clock::time_point when) {
  timerWaiting_ = true;
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_at(when);  // ends an earlier wait with operation_aborted
  timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    if (generation != self->timerGeneration_) return;  // replaced by a wait for an earlier deadline
    self->timerWaiting_ = false;
    if (ec) return;  // the socket closed
    self->OnTimer();
  });
}

void Transport::OnTimer() {
  if (deadline_ == Clock::time_point::max()) return;  // disarmed: the next ArmDeadline starts the timer
  if (Clock::now() < deadline_) {
    StartTimer(deadline_);  // the deadline moved later while the timer waited
    return;
  }
  deadlinePassed_ = true;
  Cancel();
}

bool Transport::ClientGone() const {
  if (clientGone_.load()) return true;
  // Asked rarely and from any thread: a look at the socket now costs less than
  // a wait kept on every request for a question hardly any handler asks.
  const int descriptor = descriptor_.load();
  if (descriptor < 0) return true;
  char probe;
  const auto peeked = ::recv(descriptor, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return false;  // the rest of the body or the next request: the client is still there
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  clientGone_ = true;  // end of stream or a reset
  return true;
}

}  // namespace furigana::http
