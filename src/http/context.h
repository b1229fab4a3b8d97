#pragma once

// What a request handler sees of one exchange: the request, the response it
// builds, the body it may read and the workers it may block. Nothing of the
// socket: the connection behind it is an HttpBodySource.

#include <cstdint>
#include <functional>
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

#include "http/media_type.h"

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
  // The status of the answer that refuses the request.
  int StatusCode() const noexcept { return status_; }

 private:
  int status_;
};

// The head of a request, as the server read it.
struct HttpRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // the target without its query string
  std::vector<std::pair<std::string, std::string>> Headers;  // as received, in order
  std::optional<std::uint64_t> ContentLength;
  bool Chunked = false;
  std::string ConnectionId;
  std::string RequestId;
  // The Content-Type header as sent, and parsed once when the head arrives,
  // for the routing gate, the handler and the charset decoder alike. The
  // media type is none when the header is absent or does not parse.
  std::optional<std::string> ContentType;
  std::optional<MediaType> ContentMediaType;

  // The header's value; repeated headers joined with ","; names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  // On HTTP/1.1 a request can have a body exactly when it declares a length above 0 or is chunked.
  bool CanHaveBody() const { return Chunked || ContentLength.value_or(0) > 0; }
};

// Where a context reads its request's body from: the connection that carries
// the request, or a test's fake.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Streams the body into `sink` as HttpContext::ReadBodyAsync says.
  virtual boost::asio::awaitable<void> ReadBodyAsync(std::function<void(std::string_view)> sink) = 0;
  // Whether the client closed or reset the connection. Asked from any thread.
  virtual bool ClientGone() const = 0;
};

// One exchange: the request and the response that the handler builds.
class HttpContext {
 public:
  // `body` outlives the context; blocking work runs on `workers`.
  HttpContext(HttpRequest request, HttpBodySource& body, boost::asio::thread_pool::executor_type workers)
      : request_(std::move(request)), body_(body), workers_(workers) {}

  const HttpRequest& Request() const { return request_; }
  // The status of the answer, 200 until the handler sets another.
  int& StatusCode() { return status_; }
  // Replaces any earlier value of the header. Content-Length and Transfer-Encoding
  // are the server's: it frames every body with the length of Body(). Throws
  // std::invalid_argument for an empty name, or a name or value with a line
  // break or NUL, which would let it write headers of its own.
  void SetHeader(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const { return responseHeaders_; }
  // The body of the answer, written as it is.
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

// A route's handler. It answers by filling the context; a failure it throws
// is answered with 500 (or the status of a BadHttpRequestException in the
// development environment).
using RequestDelegate = std::function<boost::asio::awaitable<void>(HttpContext&)>;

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
