#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace spdlog {
class logger;
}

namespace furigana::http {

// An input/output failure while the request body was read (the connection
// broke, for example).
class HttpIoException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request the server (or a binding step in front of a handler) refuses, with
// the status its answer carries: 413 body too large, 408 body too slow, 400
// broken framing or a body cut short, 400/415 from binding.
class BadHttpRequestException : public HttpIoException {
 public:
  BadHttpRequestException(int status, std::string message);
  int StatusCode() const noexcept { return status_; }

 private:
  int status_;
};

struct HttpRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // the target without its query string
  std::vector<std::pair<std::string, std::string>> Headers;  // as received, in order
  std::optional<std::uint64_t> ContentLength;
  bool Chunked = false;
  std::string ConnectionId;
  std::string RequestId;

  // The header's value; repeated headers joined with ","; names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  // On HTTP/1.1 a request can have a body exactly when it declares a length above 0 or is chunked.
  bool CanHaveBody() const { return Chunked || ContentLength.value_or(0) > 0; }
};

// What a context needs from the connection that carries the request.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual boost::asio::awaitable<void> ReadBodyAsync(std::function<void(std::string_view)> sink) = 0;
  virtual bool ClientGone() const = 0;
};

// One exchange: the request and the response that the handler builds.
class HttpContext {
 public:
  HttpContext(HttpRequest request, HttpBodySource& body, boost::asio::thread_pool::executor_type workers)
      : request_(std::move(request)), body_(body), workers_(workers) {}

  const HttpRequest& Request() const { return request_; }
  int& StatusCode() { return status_; }
  // Replaces any earlier value of the header. Content-Length and Transfer-Encoding
  // are the server's: it frames every body with the length of Body().
  void SetHeader(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const { return responseHeaders_; }
  std::string& Body() { return responseBody_; }

  // Streams the request body into `sink`, piece by piece as it arrives; returns
  // at once when the body has already been read. Throws BadHttpRequestException
  // for the server's refusals (413, 408, 400) and HttpIoException when the
  // connection fails. No thread is held while waiting.
  boost::asio::awaitable<void> ReadBodyAsync(std::function<void(std::string_view)> sink) {
    return body_.ReadBodyAsync(std::move(sink));
  }

  // Runs blocking work on the worker pool, off the I/O threads, and resumes with
  // its result or rethrows its exception. With every worker busy the work waits
  // in the pool's queue; the awaiting side holds no thread.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F work);

  // The client closed or reset the connection while the request was handled.
  bool ClientGone() const { return body_.ClientGone(); }

  // Leaves the request without an answer: the server closes the connection
  // instead of writing one. For a client that has gone.
  void Abandon() { abandoned_ = true; }
  bool Abandoned() const { return abandoned_; }

 private:
  HttpRequest request_;
  HttpBodySource& body_;
  boost::asio::thread_pool::executor_type workers_;
  int status_ = 200;
  bool abandoned_ = false;
  std::vector<std::pair<std::string, std::string>> responseHeaders_;
  std::string responseBody_;
};

using RequestDelegate = std::function<boost::asio::awaitable<void>(HttpContext&)>;

struct ServerOptions {
  // "http://localhost:5000", "http://0.0.0.0:8080", "http://[::1]:5001", "http://*:80";
  // port 0 takes any free port.
  std::vector<std::string> Urls;
  bool Development = false;  // diagnostic error page instead of empty 500s
  std::shared_ptr<spdlog::logger> Logger;  // none: nothing is logged
  std::size_t IoThreads = 0;      // 0: one per core the process may use
  std::size_t WorkerThreads = 0;  // 0: one per core the process may use

  std::uint64_t MaxRequestBodySize = 30'000'000;                // bytes; more gives 413
  double MinRequestBodyDataRate = 240;                          // bytes per second; slower gives 408 ...
  std::chrono::milliseconds MinRequestBodyDataRateGrace{5000};  // ... once this much time has passed
  std::uint32_t MaxRequestHeadersSize = 32 * 1024;              // request line and headers; more gives 431
  std::chrono::milliseconds RequestHeadersTimeout{30'000};      // from the first byte of a request to its blank line
  std::chrono::milliseconds KeepAliveTimeout{120'000};          // idle time between requests
  std::chrono::milliseconds WriteStallTimeout{60'000};          // a client that takes no byte of its answer this long
                                                                // is disconnected
  std::chrono::milliseconds ShutdownTimeout{30'000};            // how long Stop lets requests in flight finish
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `pattern` with or without its leading slash ("convert" serves "/convert");
  // paths are compared without regard to case and one trailing slash is ignored.
  // A non-empty `acceptedContentTypes` puts the content-type gate (415) in front
  // of the handler. Map before Start.
  void Map(std::string method, std::string pattern, RequestDelegate handler,
           std::vector<std::string> acceptedContentTypes = {});

  // Binds every url and starts serving. Throws ListenAddressError, which says
  // what would do, when an address cannot be bound (in use, for example) or a
  // url is not a plain http url.
  void Start();
  // The addresses bound, with their actual ports: "http://127.0.0.1:41234".
  std::vector<std::string> ListeningAddresses() const;
  // Stops accepting, closes idle connections, lets requests in flight finish
  // within ShutdownTimeout, then stops. Requests still in flight then are
  // abandoned: their connections close, their number is logged at Warning, and
  // Stop returns within a few seconds even while a worker thread still runs one
  // of them, as work on a worker cannot be interrupted. Call it from a thread
  // of your own, not from a handler. Later calls do nothing.
  void Stop();
  // The requests that Stop abandoned. While any of them still runs on a worker
  // thread, destroying the server waits for it: a program that must end at
  // once ends its process instead (its handlers hold nothing that needs
  // orderly release).
  std::size_t AbandonedRequests() const;
  // Blocks until Stop has finished.
  void Wait();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> HttpContext::RunBlocking(F work) {
  using Result = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<Result>) {
    co_await boost::asio::co_spawn(
        workers_, [work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
          work();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    // Wrapped in an optional so that the result type needs no default constructor.
    std::optional<Result> result = co_await boost::asio::co_spawn(
        workers_, [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result>> {
          co_return std::optional<Result>(work());
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace furigana::http
