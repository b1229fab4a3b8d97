#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/listen_address.h"

namespace spdlog {
class logger;
}

namespace furigana::http {

// Where a server listens, where it logs, and what it allows its clients.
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

// An HTTP/1.1 server: requests reach the handlers mapped to their method and
// path, which run as coroutines on the I/O threads and hand blocking work to
// the worker pool (HttpContext::RunBlocking).
class HttpServer {
 public:
  // Makes the I/O contexts and the worker pool; nothing listens until Start.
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

}  // namespace furigana::http
