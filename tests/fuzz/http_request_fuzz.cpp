// Sends raw bytes to an in-process server over loopback and checks that it
// answers with well-formed responses or closes, and keeps serving afterwards.
//
// Input layout: byte 0 holds flags (bit 0: the development server, whose
// diagnostic page echoes parts of the request; bits 1-2: how the client
// leaves: 0 and 1 half-close and read every answer, 2 close at once, 3 reset),
// byte 1 the size of each send() less one (0xFF: everything in one send).
// The rest are the bytes sent.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "service/http_server.h"
#include "service/json_reader.h"

namespace furigana::fuzz {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using http::BadHttpRequestException;
using http::HttpContext;

constexpr auto kAnswerDeadline = 5s;        // the server must have answered or closed by then
constexpr std::uint64_t kBodyLimit = 4096;  // small, so that 413 is within reach
constexpr std::uint32_t kHeaderLimit = 2048;
constexpr std::size_t kMostOpenDescriptors = 512;  // more means connections are not being closed
constexpr int kDescriptorCheckInterval = 256;       // inputs between two counts
constexpr int kConnectAttempts = 100;
constexpr auto kConnectBackOff = 50ms;

// The endpoint's way with a body: read it into the request record, turning the
// server's refusals into their status and a JSON failure into 400.
asio::awaitable<void> ReadJsonBody(HttpContext& context) {
  InputJsonReader reader;
  std::uint64_t bytes = 0;
  try {
    co_await context.ReadBodyAsync([&](std::string_view piece) {
      bytes += piece.size();
      reader.Write(piece);
    });
    const std::optional<Input> input = reader.Finish();
    context.StatusCode() = input ? 200 : 400;
    context.SetHeader("Content-Type", "application/json; charset=utf-8");
    context.Body() = "{\"bytes\":" + std::to_string(bytes) + "}";
  } catch (const BadHttpRequestException& e) {
    context.StatusCode() = e.StatusCode();
  } catch (const http::HttpIoException&) {
    context.StatusCode() = 400;
  } catch (const JsonException&) {
    context.StatusCode() = 400;
  }
}

// Reads the body and lets every failure through to the server.
asio::awaitable<void> ReadRawBody(HttpContext& context) {
  std::uint64_t bytes = 0;
  co_await context.ReadBodyAsync([&](std::string_view piece) { bytes += piece.size(); });
  context.Body() = std::to_string(bytes);
}

// Answers with the status and header that the request names: statuses that no
// response can carry and header values that would split the response included.
// Interim statuses (1xx) are left out: a handler never finishes with one.
asio::awaitable<void> Reflect(HttpContext& context) {
  const http::HttpRequest& request = context.Request();
  if (const auto status = request.Header("X-Status")) {
    int value = 0;
    std::from_chars(status->data(), status->data() + status->size(), value);
    if (value < 100 || value > 199) context.StatusCode() = value;
  }
  if (const auto header = request.Header("X-Reflect")) context.SetHeader("X-Reflect", *header);
  context.Body() = request.Target;
  co_return;
}

std::unique_ptr<http::HttpServer> StartServer(bool development) {
  http::ServerOptions options;
  options.Urls = {"http://127.0.0.1:0"};
  options.Development = development;
  options.IoThreads = 2;
  options.WorkerThreads = 2;
  options.MaxRequestBodySize = kBodyLimit;
  options.MaxRequestHeadersSize = kHeaderLimit;
  options.RequestHeadersTimeout = 2s;
  options.KeepAliveTimeout = 2s;
  options.MinRequestBodyDataRateGrace = 1s;
  options.ShutdownTimeout = 1s;
  auto server = std::make_unique<http::HttpServer>(std::move(options));
  server->Map("POST", "convert", &ReadJsonBody, {"application/json"});
  server->Map("POST", "/raw", &ReadRawBody);
  server->Map("PUT", "/raw", &ReadRawBody);
  server->Map("GET", "/", [](HttpContext& context) -> asio::awaitable<void> {
    context.SetHeader("Content-Type", "text/html");
    context.Body() = "page";
    co_return;
  });
  server->Map("GET", "/throw", [](HttpContext&) -> asio::awaitable<void> {
    throw std::runtime_error("<failure & \"quotes\">");
    co_return;
  });
  server->Map("POST", "/early", [](HttpContext& context) -> asio::awaitable<void> {
    context.Body() = "early";
    co_return;
  });
  server->Map("GET", "/reflect", &Reflect);
  server->Start();
  return server;
}

std::uint16_t PortOf(const http::HttpServer& server) {
  const std::string address = server.ListeningAddresses().at(0);
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

struct Servers {
  std::unique_ptr<http::HttpServer> Production = StartServer(false);
  std::unique_ptr<http::HttpServer> Development = StartServer(true);
  std::uint16_t ProductionPort = PortOf(*Production);
  std::uint16_t DevelopmentPort = PortOf(*Development);
};

Servers* theServers = nullptr;

// Started once for the whole run; stopped at exit, before the statics that
// their threads use are destroyed.
Servers& TheServers() {
  if (!theServers) {
    theServers = new Servers();
    std::atexit([] {
      theServers->Production->Stop();
      theServers->Development->Stop();
    });
  }
  return *theServers;
}

class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    FUZZ_CHECK(fd_ >= 0, "socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Running out of local ports is the machine's doing, not the server's: wait for some to free up.
    int attempts = 0;
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int error = errno;
      if (error == EINTR) error = FinishInterruptedConnect();
      if (error == 0) break;
      FUZZ_CHECK(error == EADDRNOTAVAIL && ++attempts < kConnectAttempts,
                 std::string("connecting to the server failed: ") + std::strerror(error));
      std::this_thread::sleep_for(kConnectBackOff);
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Socket() { Close(false); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // False when the server has already closed its side.
  bool Send(std::string_view bytes, std::size_t pieceSize) {
    while (!bytes.empty()) {
      const std::string_view piece = bytes.substr(0, pieceSize);
      const auto sent = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server sends until it closes; nothing when the deadline
  // passes first.
  std::optional<std::string> ReadToEnd(std::chrono::steady_clock::duration deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string received;
    char buffer[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return received;  // end of stream, or a reset after the answers
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }

  void Close(bool reset) {
    if (fd_ < 0) return;
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // libFuzzer's timer signal can interrupt connect(), which then goes on by
  // itself: wait for it to end and give its outcome.
  int FinishInterruptedConnect() {
    pollfd p{fd_, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
  }

  int fd_;
};

// Parses the bytes the server sent as a sequence of complete responses; gives
// how many, or -1 when they are not.
int CountResponses(std::string_view received, std::string& problem) {
  int count = 0;
  while (!received.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(received.data(), received.size()), ec);
    if (ec || !parser.is_header_done()) {
      problem = ec ? ec.message() : "a response cut short in its header";
      return -1;
    }
    // A response without a length ends with the connection.
    std::size_t consumed = used;
    if (!parser.is_done()) {
      if (!parser.get().has_content_length() && !parser.chunked()) {
        parser.put_eof(ec);
        consumed = received.size();
      }
      if (!parser.is_done() || ec) {
        problem = "a response cut short in its body";
        return -1;
      }
    }
    const unsigned status = parser.get().result_int();
    if (status < 100 || status > 599) {
      problem = "status " + std::to_string(status);
      return -1;
    }
    if (status >= 200) ++count;  // 100 Continue is interim
    received.remove_prefix(consumed);
  }
  return count;
}

// Whether the bytes begin with one whole request, as the server's parser reads them.
bool StartsWithWholeRequest(std::string_view bytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec && parser.is_done();
}

void CheckStillServing(std::uint16_t port, const std::string& context) {
  Socket probe(port);
  FUZZ_CHECK(probe.Send("GET / HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n", SIZE_MAX),
             context + "\nthe server closed a fresh connection unasked");
  const std::optional<std::string> answer = probe.ReadToEnd(kAnswerDeadline);
  FUZZ_CHECK(answer && answer->rfind("HTTP/1.1 200 ", 0) == 0,
             context + "\nthe server no longer answers a plain request: " + Printable(answer.value_or("(timeout)")));
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace
}  // namespace furigana::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  furigana::fuzz::TheServers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace furigana::fuzz;
  ByteCursor cursor(data, size);
  const std::uint8_t flags = cursor.Byte();
  const std::uint8_t pieceByte = cursor.Byte();
  const std::size_t pieceSize = pieceByte == 0xFF ? SIZE_MAX : pieceByte + 1u;
  const std::string_view bytes = cursor.Rest();
  const bool development = flags & 1;
  const int leaving = (flags >> 1) & 3;

  Servers& servers = TheServers();
  const std::uint16_t port = development ? servers.DevelopmentPort : servers.ProductionPort;
  const std::string context = std::string(development ? "development" : "production") +
                              " server, leaving " + std::to_string(leaving) + ", sent: " + Printable(bytes);
  {
    Socket client(port);
    client.Send(bytes, pieceSize);  // the server may close before it has everything
    if (leaving >= 2) {
      client.Close(leaving == 3);
    } else {
      client.ShutdownWrite();
      const std::optional<std::string> received = client.ReadToEnd(kAnswerDeadline);
      FUZZ_CHECK(received.has_value(), context + "\nthe server neither answered nor closed");
      std::string problem;
      const int responses = CountResponses(*received, problem);
      FUZZ_CHECK(responses >= 0, context + "\nmalformed answer (" + problem + "): " + Printable(*received));
      // A client that has sent a whole request and only then shut its side still reads the answer.
      FUZZ_CHECK(responses > 0 || !StartsWithWholeRequest(bytes), context + "\na whole request went unanswered");
    }
  }
  CheckStillServing(port, context);

  static int inputs = 0;
  if (++inputs % kDescriptorCheckInterval == 0) {
    const std::size_t open = OpenDescriptors();
    FUZZ_CHECK(open < kMostOpenDescriptors, "descriptors open: " + std::to_string(open));
  }
  return 0;
}
