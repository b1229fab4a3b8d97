#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/request_body.h"
#include "http/routing.h"
#include "http/server.h"
#include "http/transport.h"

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
  std::optional<boost::asio::thread_pool::executor_type> Workers;
  std::atomic<bool> Stopping{false};

  std::mutex Mutex;
  std::condition_variable Drained;  // signalled when the last connection ends
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> Live;

  // Where the server logs (Options.Logger); none: nothing is logged.
  const std::shared_ptr<spdlog::logger>& Logger() const { return Options.Logger; }
  // Lists the connection as live; Unregister takes it off, and wakes Stop
  // when it was the last.
  void Register(const std::shared_ptr<Connection>& connection);
  void Unregister(const Connection* connection);
};

// One accepted connection: reads requests one after another (keep-alive and
// pipelining), routes each, runs its handler as a coroutine on the
// connection's executor (one thread runs it) and writes the answer. The
// request's body is read by the handler, through the connection's RequestBody.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = Transport::Socket;

  Connection(ServerShared& server, Socket socket);
  ~Connection();

  Socket::executor_type Executor() { return transport_->Executor(); }
  // Serves the connection until it ends. Keeps the connection alive while it
  // runs, and lists it as live in the server meanwhile.
  boost::asio::awaitable<void> Run();
  // Called on any thread when the server stops: an idle connection closes now,
  // a busy one after its answer.
  void OnServerStopping();
  // Called on any thread when the server gives up waiting: the socket closes.
  void Abort();
  // A request has begun to arrive and its answer has not been written yet; read on any thread.
  bool InRequest() const { return inRequest_.load(); }

 private:
  // What a step leaves the connection to do next.
  enum class Next {
    KeepAlive,            // go on: serve the request that has come, or wait for the next one
    Close,                // close now
    CloseAfterLingering,  // close once the client has had a moment to take our last answer
  };
  using Parser = RequestBody::Parser;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  boost::asio::awaitable<Next> WaitForRequest();
  boost::asio::awaitable<Next> ReadHead();
  boost::asio::awaitable<Next> Serve();
  boost::asio::awaitable<Next> FinishBody(bool keepAlive);
  boost::asio::awaitable<Next> Refuse(boost::beast::http::status status, std::string_view reason);
  boost::asio::awaitable<bool> Write(Response& response);

  HttpRequest DescribeRequest();
  bool ExpectsContinue() const;
  static Response ResponseOf(HttpContext& context, unsigned version);
  Response FailureResponse(std::exception_ptr failure, const HttpRequest& request, unsigned version);

  ServerShared& server_;
  // Shared with the deadline's timer, whose wait may end after the connection has.
  std::shared_ptr<Transport> transport_;
  std::string id_;
  std::uint32_t requestCount_ = 0;
  bool idle_ = false;  // waiting for the first byte of the next request
  std::atomic<bool> inRequest_{false};
  // The request being served. A parser can be neither moved nor assigned:
  // each request gets a new one.
  std::optional<Parser> parser_;
  RequestBody body_;
};

// A connection id in the style of the usual hosts: 13 characters of base 32.
std::string NextConnectionId();

}  // namespace furigana::http
