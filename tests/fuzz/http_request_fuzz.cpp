// Sends raw bytes to a server connection over a socket pair and checks that
// it answers with well-formed responses or closes, releases the connection,
// and keeps serving afterwards. The connection runs on the fuzzer's thread,
// with the routes and options a server gives it; the accept loop is the
// server tests' to cover.
//
// Input layout: byte 0 holds flags (bit 0: the development server, whose
// diagnostic page echoes parts of the request; bits 1-2: how the client
// leaves: 0 and 1 half-close and read every answer, 2 close at once, 3 close
// once the server has answered what it could, unread), byte 1 the size of
// each piece sent less one (0xFF: everything in one piece); the server reads
// each piece before the next is sent. The rest are the bytes sent.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/connection.h"
#include "http/server.h"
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
constexpr std::size_t kMostOpenDescriptors = 64;  // more means connections are not being closed
constexpr int kCheckInterval = 256;               // inputs between two looks at the server as a whole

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

// What a server shares with each of its connections, set up as the server
// does it; the fuzzer drives one connection at a time on its own thread.
void Configure(http::ServerShared& shared, bool development, asio::thread_pool& workers) {
  http::ServerOptions& options = shared.Options;
  options.Development = development;
  options.MaxRequestBodySize = kBodyLimit;
  options.MaxRequestHeadersSize = kHeaderLimit;
  options.RequestHeadersTimeout = 2s;
  options.KeepAliveTimeout = 2s;
  options.MinRequestBodyDataRateGrace = 1s;
  options.WriteStallTimeout = 2s;
  shared.Workers = workers.get_executor();
  const auto map = [&shared](std::string method, std::string_view pattern, http::RequestDelegate handler,
                             std::vector<std::string> accepted = {}) {
    shared.Routes.Add(std::move(method), pattern, std::move(handler), accepted);
  };
  map("POST", "convert", &ReadJsonBody, {"application/json"});
  map("POST", "/raw", &ReadRawBody);
  map("PUT", "/raw", &ReadRawBody);
  map("GET", "/", [](HttpContext& context) -> asio::awaitable<void> {
    context.SetHeader("Content-Type", "text/html");
    context.Body() = "page";
    co_return;
  });
  map("GET", "/throw", [](HttpContext&) -> asio::awaitable<void> {
    throw std::runtime_error("<failure & \"quotes\">");
    co_return;
  });
  map("POST", "/early", [](HttpContext& context) -> asio::awaitable<void> {
    context.Body() = "early";
    co_return;
  });
  map("GET", "/reflect", &Reflect);
}

// Connections over socket pairs, each served on this thread: no port, no
// accept and no thread hand-off per input, and the pieces the client sends
// reach the server as the pieces it reads.
class Harness {
 public:
  Harness() {
    Configure(production_, false, workers_);
    Configure(development_, true, workers_);
  }

  http::ServerShared& Server(bool development) { return development ? development_ : production_; }

  // One client's exchange: the bytes sent in pieces of `pieceSize`, then the
  // client leaves as `leaving` says. Gives what the client received; none
  // when the connection did not end within the deadline.
  std::optional<std::string> Exchange(http::ServerShared& server, std::string_view bytes, std::size_t pieceSize,
                                      int leaving, const std::function<std::string()>& context) {
    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair() failed");
    client_ = ends[1];
    ::fcntl(client_, F_SETFL, O_NONBLOCK);
    received_.clear();

    http::Connection::Socket socket(io_);
    socket.assign(asio::ip::tcp::v4(), ends[0]);
    auto connection = std::make_shared<http::Connection>(server, std::move(socket));
    const std::weak_ptr<http::Connection> watch = connection;
    bool ended = false;
    asio::co_spawn(connection->Executor(), connection->Run(),
                   [&ended, &context, connection](std::exception_ptr failure) {
                     ended = true;
                     FUZZ_CHECK(!failure, context() + "\nthe connection failed with an exception");
                   });
    connection.reset();

    RunUntilIdle();
    bool open = true;
    while (open && !bytes.empty()) {
      const std::string_view piece = bytes.substr(0, pieceSize);
      bytes.remove_prefix(piece.size());
      open = SendAll(piece);
      RunUntilIdle();
    }
    if (leaving == 2) CloseClient();  // at once, whatever the server has still to say
    if (leaving == 3) {
      RunUntilIdle();
      CloseClient();  // once the server has said what it had to, unread
    }
    if (client_ >= 0) ::shutdown(client_, SHUT_WR);

    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(5ms);
      Receive();
    }
    RunUntilIdle();  // the ended connection's last handlers, which hold it
    CloseClient();
    if (!ended) return std::nullopt;
    FUZZ_CHECK(watch.expired(), context() + "\nthe connection outlived its end");
    FUZZ_CHECK(server.Live.empty(), context() + "\nthe server still lists the connection");
    return received_;
  }

 private:
  void RunUntilIdle() {
    do {
      io_.restart();
    } while (io_.poll() > 0 || Receive());
  }

  // Takes what the server has written; true when something came.
  bool Receive() {
    if (client_ < 0) return false;
    bool any = false;
    char buffer[16384];
    for (;;) {
      const auto got = ::recv(client_, buffer, sizeof buffer, 0);
      if (got <= 0) return any;
      received_.append(buffer, static_cast<std::size_t>(got));
      any = true;
    }
  }

  // False when the server has closed its end.
  bool SendAll(std::string_view bytes) {
    for (int stalls = 0; !bytes.empty();) {
      const auto sent = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EAGAIN && ++stalls < 100) {
        RunUntilIdle();  // the server reads, or no longer does
        continue;
      }
      return false;
    }
    return true;
  }

  void CloseClient() {
    if (client_ < 0) return;
    Receive();
    ::close(client_);
    client_ = -1;
  }

  asio::io_context io_{1};
  asio::thread_pool workers_{1};  // the handlers here never hand work to it
  http::ServerShared production_;
  http::ServerShared development_;
  int client_ = -1;
  std::string received_;
};

Harness& TheHarness() {
  static Harness* harness = new Harness();  // never destroyed: its pool's thread outlives the run
  return *harness;
}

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

void CheckStillServing(http::ServerShared& server, const std::function<std::string()>& context) {
  const auto answer = TheHarness().Exchange(server, "GET / HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n",
                                            SIZE_MAX, 0, context);
  FUZZ_CHECK(answer && answer->rfind("HTTP/1.1 200 ", 0) == 0,
             context() + "\nthe server no longer answers a plain request: " + Printable(answer.value_or("(timeout)")));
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
  furigana::fuzz::TheHarness();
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

  furigana::http::ServerShared& server = TheHarness().Server(development);
  // Built only for a failure's message.
  const std::function<std::string()> context = [&] {
    return std::string(development ? "development" : "production") + " server, leaving " + std::to_string(leaving) +
           ", pieces of " + std::to_string(pieceSize) + ", sent: " + Printable(bytes);
  };
  const std::optional<std::string> received = TheHarness().Exchange(server, bytes, pieceSize, leaving, context);
  FUZZ_CHECK(received.has_value(), context() + "\nthe server neither answered nor closed");
  if (leaving < 2) {
    std::string problem;
    const int responses = CountResponses(*received, problem);
    FUZZ_CHECK(responses >= 0, context() + "\nmalformed answer (" + problem + "): " + Printable(*received));
    // A client that has sent a whole request and only then shut its side still reads the answer.
    FUZZ_CHECK(responses > 0 || !StartsWithWholeRequest(bytes), context() + "\na whole request went unanswered");
  }

  static int inputs = 0;
  if (++inputs % kCheckInterval == 0) {
    CheckStillServing(server, context);
    const std::size_t open = OpenDescriptors();
    FUZZ_CHECK(open < kMostOpenDescriptors, "descriptors open: " + std::to_string(open));
  }
  return 0;
}
