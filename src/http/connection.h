#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/framing.h"
#include "http/routing.h"
#include "http/server.h"

namespace spdlog {
class logger;
}

namespace furigana::http {

class Connection;

// What every connection of one server reads, and the list of live connections
// that Stop walks. Outlives every connection.
struct ServerShared {
  ServerOptions Options;
  RouteTable Routes;
  std::shared_ptr<spdlog::logger> Logger;
  std::optional<boost::asio::thread_pool::executor_type> Workers;
  std::atomic<bool> Stopping{false};

  std::mutex Mutex;
  std::condition_variable Drained;  // signalled when the last connection ends
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> Live;

  void Register(const std::shared_ptr<Connection>& connection);
  void Unregister(const Connection* connection);
};

// One accepted connection: reads requests one after another (keep-alive and
// pipelining), routes each, runs its handler as a coroutine on the
// connection's io_context (one thread runs it) and writes the answer.
class Connection final : public std::enable_shared_from_this<Connection>, public HttpBodySource {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::chrono::steady_clock;

  Connection(ServerShared& server, Socket socket);
  ~Connection() override;

  Socket::executor_type Executor() { return socket_.get_executor(); }
  boost::asio::awaitable<void> Run();
  // Called on any thread when the server stops: an idle connection closes now,
  // a busy one after its answer.
  void OnServerStopping();
  // Called on any thread when the server gives up waiting.
  void Abort();
  // A request has begun to arrive and its answer has not been written yet; read on any thread.
  bool InRequest() const { return inRequest_.load(); }

  boost::asio::awaitable<void> ReadBodyAsync(std::function<void(std::string_view)> sink) override;
  // The client closed or reset the connection (once the body is read, or before).
  bool ClientGone() const override;

 private:
  using Parser = BodyFramer::Parser;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  // What one read from the socket gave: an error (timed_out when the deadline
  // passed, whether or not bytes came) and how many bytes.
  struct ReadResult {
    boost::system::error_code Error;
    std::size_t Bytes = 0;
  };

  boost::asio::awaitable<bool> WaitForRequest();
  boost::asio::awaitable<bool> ReadHeader(bool& lingering);
  boost::asio::awaitable<bool> Serve(bool& lingering);
  boost::asio::awaitable<bool> FinishBody(bool keepAlive, bool& lingering);
  boost::asio::awaitable<bool> Refuse(boost::beast::http::status status, std::string_view reason);
  boost::asio::awaitable<bool> Write(Response& response);
  boost::asio::awaitable<void> SendContinue();
  boost::asio::awaitable<void> Close(bool lingering);

  // Reads what the socket has into buffer_, at most one read's worth. Every
  // read of a request goes through here, so that a deadline ends the reading
  // even when the bytes never stop coming.
  boost::asio::awaitable<ReadResult> ReadMore();
  // Writes `buffers` whole, giving up when the client takes no byte for WriteStallTimeout.
  boost::asio::awaitable<bool> WriteAll(std::vector<boost::asio::const_buffer> buffers);

  HttpRequest DescribeRequest();
  static Response ResponseOf(HttpContext& context, unsigned version);
  Response FailureResponse(std::exception_ptr failure, const HttpRequest& request, unsigned version);
  std::exception_ptr TooLarge() const;
  Clock::time_point BodyDeadline() const;
  [[noreturn]] void FailBody(std::exception_ptr failure);
  BodyFramer& Framer();
  std::string_view Buffered() const;

  // Deadline of the operation in progress: when it passes, the socket's pending
  // operations are cancelled and DeadlinePassed tells why.
  void ArmDeadline(Clock::time_point when);
  void DisarmDeadline();
  bool DeadlinePassed() const { return deadlinePassed_; }
  void StartTimer(Clock::time_point when);
  void OnTimer();

  void CloseSocket();

  ServerShared& server_;
  Socket socket_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::string id_;
  std::uint32_t requestCount_ = 0;

  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  bool deadlinePassed_ = false;
  bool timerWaiting_ = false;
  std::uint64_t timerGeneration_ = 0;
  bool idle_ = false;  // waiting for the first byte of the next request
  std::atomic<bool> inRequest_{false};
  mutable std::atomic<bool> clientGone_{false};
  std::atomic<int> descriptor_;  // the socket's, for ClientGone on other threads; -1 once closed

  // The request being served.
  std::optional<Parser> parser_;
  std::optional<BodyFramer> framer_;  // made when the body is first read or drained
  bool bodyStarted_ = false;
  std::exception_ptr bodyFailure_;  // the body read failed; the rest of the stream is unusable
  std::uint64_t bodyBytes_ = 0;     // of the body itself, for the size limit
  std::uint64_t bodyWireBytes_ = 0;  // every byte received since the body began, framing too, for the rate
  Clock::time_point bodyStart_;
  bool expectsContinue_ = false;
  bool continueSent_ = false;
};

// A connection id in the style of the usual hosts: 13 characters of base 32.
std::string NextConnectionId();

}  // namespace furigana::http
