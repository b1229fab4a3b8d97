#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

namespace furigana::http {

// One connection's socket, the bytes read from it and not yet used, and a
// deadline for the operation in progress.
//
// The deadline is kept by hand rather than by beast::tcp_stream, whose
// expiry closes the socket: a request whose head or body comes too slowly
// must still be answered with 408 after its time has run out. Here a deadline
// that passes cancels the socket's pending operations and says so, and the
// socket stays open for the answer.
//
// Everything but ClientGone runs on the socket's executor.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::chrono::steady_clock;

  // The most bytes one read takes from the socket.
  static constexpr std::size_t kReadSize = 16 * 1024;

  // What one read from the socket gave: an error (timed_out when the deadline
  // passed, whether or not bytes came) and how many bytes.
  struct ReadResult {
    boost::system::error_code Error;
    std::size_t Bytes = 0;
  };

  // `maxBuffered`: the most bytes read and not yet used that the buffer holds.
  Transport(Socket socket, std::size_t maxBuffered);
  ~Transport();

  Socket::executor_type Executor() { return socket_.get_executor(); }

  // The bytes read and not yet used.
  boost::beast::flat_buffer& Buffer() { return buffer_; }
  std::string_view Buffered() const;

  // From now on, the operations on the socket end when `when` passes, and
  // DeadlinePassed says that they did, until the next ArmDeadline.
  void ArmDeadline(Clock::time_point when);
  // No deadline until the next ArmDeadline.
  void DisarmDeadline();
  bool DeadlinePassed() const { return deadlinePassed_; }

  // Reads what the socket has into the buffer, at most `most` bytes and what
  // the buffer has room for. Every read of a request goes through here, so
  // that a deadline ends the reading even when the bytes never stop coming:
  // after the deadline has passed no read starts, and a read that ends as it
  // passes gives timed_out with its bytes. A full buffer gives buffer_overflow.
  boost::asio::awaitable<ReadResult> ReadMore(std::size_t most = kReadSize);

  // Writes `buffers` whole. Gives false when the write fails or the client
  // takes no byte for `stallTimeout`, and the client counts as gone.
  boost::asio::awaitable<bool> WriteAll(std::vector<boost::asio::const_buffer> buffers,
                                        Clock::duration stallTimeout);

  // Ends the connection: shuts our sending side and closes the socket. When
  // `linger`, it first reads and drops what the client still sends, for a
  // moment: closing with unread input makes the kernel send a reset, which can
  // destroy our last answer before the client has read it.
  boost::asio::awaitable<void> Close(bool linger);

  // Cancels the pending read or write; the operation ends with operation_aborted.
  void Cancel();
  // Closes the socket at once.
  void CloseSocket();

  // Whether the client closed or reset the connection: known when a write
  // failed, otherwise looked up on the socket. Asked from any thread.
  bool ClientGone() const;

 private:
  void StartTimer(Clock::time_point when);
  void OnTimer();

  Socket socket_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  // The socket's descriptor, for ClientGone on other threads; -1 once closed.
  std::atomic<int> descriptor_;
  mutable std::atomic<bool> clientGone_{false};

  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  bool deadlinePassed_ = false;
  bool timerWaiting_ = false;
  std::uint64_t timerGeneration_ = 0;
};

}  // namespace furigana::http
