/*
 * Runs a real HttpServer on a loopback port chosen at bind time and drives it over sockets with
 * TestClient. The tests cover routing, body reading and framing, limits and timeouts, connection
 * reuse and closing, error answers, logging and shutdown. StartServer fixes the listen address,
 * attaches a ring-buffer logger that LogEntries reads back, maps the routes, starts the server and
 * reads the bound port. Handlers share state with the test through fixture fields: Echo records
 * body pieces under a mutex, /blocking waits on a Latch the test opens, and /gone reports through
 * a promise whether it saw the client leave.
 */
#include "http/server.h"

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "http/test_client.h"

namespace furigana::http {
namespace {

using namespace std::chrono_literals;
using testing::ClientResponse;
using testing::TestClient;
namespace asio = boost::asio;

constexpr auto kLatchTimeout = 10s;  // a blocked handler gives up after this, so that a failing test cannot hang
constexpr std::size_t kLargeAnswer = 32 << 20;  // more than the kernel buffers of both ends hold

// Content-Length is added only for a non-empty body. A head that declares its own framing, such as
// chunked, is built with an empty body, and the caller appends the body bytes.
std::string Request(std::string_view method, std::string_view target, std::string_view extraHeaders = "",
                    std::string_view body = "") {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  request += extraHeaders;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + std::string(body);
}

std::string JsonPost(std::string_view target, std::string_view body) {
  return Request("POST", target, "Content-Type: application/json\r\n", body);
}

// A gate that a test opens; a blocked worker gives up after kLatchTimeout.
class Latch {
 public:
  // A promise accepts one value, so each Latch can be opened once.
  void Open() { promise_.set_value(); }
  // Returns false if the gate stays shut for kLatchTimeout, so a worker held by a failing test
  // still finishes.
  bool Wait() const { return future_.wait_for(kLatchTimeout) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  // A shared future lets two blocked workers wait at once, as in
  // BlockingWorkStallsNeitherIoNorQueuedWork.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Reads the body as a JSON handler does: a server refusal becomes the answer's status.
asio::awaitable<void> Echo(HttpContext& context, std::vector<std::string>* pieces = nullptr,
                           std::mutex* piecesMutex = nullptr) {
  // Every byte is counted, but only the first 4096 are kept. A larger body is answered with its
  // size, for example "bytes:30000000", instead of being echoed.
  std::uint64_t total = 0;
  std::string text;
  try {
    // The callback gets each piece as the server passes it on. When pieces is given, the pieces
    // are recorded under piecesMutex, because the test thread reads them while the handler runs.
    co_await context.ReadBodyAsync([&](std::string_view piece) {
      total += piece.size();
      if (total <= 4096) text += piece;
      if (pieces) {
        std::lock_guard lock(*piecesMutex);
        pieces->emplace_back(piece);
      }
    });
  } catch (const BadHttpRequestException& e) {
    // A refusal raised while reading, such as a body too large or too slow, becomes the answer's
    // status and leaves the body empty.
    context.StatusCode() = e.StatusCode();
    co_return;
  }
  context.Body() = total <= 4096 ? text : "bytes:" + std::to_string(total);
}

// Sends `start`, then `repeated` over and over on another thread, until the
// server closes, the budget is spent or Finish is called.
class Flooder {
 public:
  // Sending runs on its own thread because the server may stop reading. A blocked send must not
  // keep the test from reading the answer.
  Flooder(TestClient& client, std::string start, std::string repeated, std::chrono::milliseconds pause = 0ms,
          std::uint64_t budget = 256ull << 20)
      : client_(client), thread_([this, start = std::move(start), repeated = std::move(repeated), pause, budget] {
          try {
            client_.Send(start);
            // Stops after budget bytes, 256 MiB by default, so a server that keeps reading cannot
            // make the test run forever.
            for (std::uint64_t sent = 0; sent < budget && !finished_; sent += repeated.size()) {
              client_.Send(repeated);
              if (pause > 0ms) std::this_thread::sleep_for(pause);
            }
          } catch (const std::runtime_error&) {
            // the server closed the connection
          }
        }) {}
  // Joining here keeps the thread from outliving the client it writes to.
  ~Flooder() { Finish(); }

  void Finish() {
    // Set before the shutdown so the loop starts no new send once its current one returns or
    // throws.
    finished_ = true;
    client_.ShutdownWrite();  // wakes a send that the server no longer reads
    // The joinable check lets the destructor run after an explicit Finish.
    if (thread_.joinable()) thread_.join();
  }

 private:
  TestClient& client_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // Urls is always replaced with port 0 on loopback so each test gets a free port. Thread counts
  // of zero become 2.
  void StartServer(ServerOptions options = {}) {
    // Keeps the last 64 lines, each formatted as "level|message", and LogEntries filters on that
    // prefix.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink_->set_pattern("%l|%v");
    options.Urls = {"http://127.0.0.1:0"};
    options.Logger = std::make_shared<spdlog::logger>("http-test", sink_);
    options.Logger->set_level(spdlog::level::debug);
    if (options.IoThreads == 0) options.IoThreads = 2;
    if (options.WorkerThreads == 0) options.WorkerThreads = 2;
    server_ = std::make_unique<HttpServer>(std::move(options));
    MapRoutes();
    server_->Start();
    const std::string address = server_->ListeningAddresses().at(0);
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  void MapRoutes() {
    server_->Map("GET", "/", [](HttpContext& context) -> asio::awaitable<void> {
      context.SetHeader("Content-Type", "text/html");
      context.Body() = "page";
      co_return;
    });
    // Mapped without a leading slash and only for JSON content types. RoutesByMethodAndPath shows
    // that it still matches "/convert" in any case and with one trailing slash.
    server_->Map("POST", "convert", [this](HttpContext& context) { return Echo(context, &pieces_, &piecesMutex_); },
                 {"application/json"});
    server_->Map("POST", "/early", [](HttpContext& context) -> asio::awaitable<void> {
      context.Body() = "early";
      co_return;
    });
    server_->Map("GET", "/created", [](HttpContext& context) -> asio::awaitable<void> {
      context.StatusCode() = 201;
      co_return;
    });
    server_->Map("GET", "/throw", [](HttpContext&) -> asio::awaitable<void> {
      // The markup in the message lets the development-page test check that it is escaped.
      throw std::runtime_error("broken <b>&</b>");
      co_return;
    });
    server_->Map("GET", "/refuse", [](HttpContext&) -> asio::awaitable<void> {
      throw BadHttpRequestException(415, "no <json> here");
      co_return;
    });
    server_->Map("GET", "/header-injection", [](HttpContext& context) -> asio::awaitable<void> {
      // The CRLF would start a new header line. HeaderThatWouldSplitTheResponseFailsTheRequest
      // expects a 500 with no Set-Cookie.
      context.SetHeader("X-Note", "a\r\nSet-Cookie: stolen=1");
      co_return;
    });
    server_->Map("GET", "/blocking", [this](HttpContext& context) -> asio::awaitable<void> {
      // The work runs through RunBlocking. It counts its entries so tests know when the worker is
      // taken, and gives 7 when released or -1 if the latch times out.
      const int result = co_await context.RunBlocking([this] {
        ++blockingEntered_;
        return release_.Wait() ? 7 : -1;
      });
      context.Body() = "blocked " + std::to_string(result);
    });
    server_->Map("GET", "/gone", [this](HttpContext& context) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Polls ClientGone every 10 ms, at most 300 times (about three seconds), then reports the
      // last value seen.
      for (int i = 0; i < 300 && !context.ClientGone(); ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      clientGoneSeen_.set_value(context.ClientGone());
    });
    server_->Map("GET", "/large", [](HttpContext& context) -> asio::awaitable<void> {
      context.Body().assign(kLargeAnswer, 'x');
      co_return;
    });
  }

  // Each call opens a new connection, so no state carries over from an earlier exchange.
  std::optional<ClientResponse> Exchange(std::string_view request) {
    TestClient client(port_);
    client.Send(request);
    return client.ReadFinal();
  }

  std::vector<std::string> LogEntries(std::string_view level) const {
    std::vector<std::string> entries;
    for (const std::string& line : sink_->last_formatted()) {
      // rfind at position 0 is a prefix test: it keeps the lines that begin with the level
      // followed by the pattern's "|".
      if (line.rfind(std::string(level) + "|", 0) == 0) entries.push_back(line);
    }
    return entries;
  }

  // Polls every 5 ms for up to 5 s and checks once more after the deadline, so a condition met at
  // the last moment still counts.
  bool WaitUntil(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  Latch release_;
  std::atomic<int> blockingEntered_{0};
  // Set by the /gone route. A promise takes one value, so a test may send only one request to
  // /gone.
  std::promise<bool> clientGoneSeen_;
  std::mutex piecesMutex_;
  std::vector<std::string> pieces_;
};

TEST_F(HttpServerTest, RoutesByMethodAndPath) {
  StartServer();
  struct Case {
    std::string request;
    int status;
    std::string allow;
    std::string body;
  };
  // Paths match in any case and with one trailing slash, but not with two or with extra segments.
  // The query and the scheme and host of an absolute-form target are ignored. A known path with
  // another method gives 405 and an Allow header naming the mapped method.
  const std::vector<Case> cases = {
      {Request("GET", "/"), 200, "", "page"},
      {Request("GET", "/?text=%E9%81%99"), 200, "", "page"},
      {Request("GET", "/nothing"), 404, "", ""},
      {Request("POST", "/"), 405, "GET", ""},
      {Request("GET", "/convert"), 405, "POST", ""},
      {Request("PUT", "/convert"), 405, "POST", ""},
      {JsonPost("/convert", "{}"), 200, "", "{}"},
      {JsonPost("/CONVERT", "{}"), 200, "", "{}"},
      {JsonPost("/Convert/", "{}"), 200, "", "{}"},
      {JsonPost("/convert//", "{}"), 404, "", ""},
      {JsonPost("/convert/x", "{}"), 404, "", ""},
      {JsonPost("http://test/convert?x=1", "{}"), 200, "", "{}"},
      {Request("GET", "/created"), 201, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto response = Exchange(c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->HeaderOr("allow"), c.allow);
    EXPECT_EQ(response->Body, c.body);
    // Content-Length is checked on every answer, the empty 404 and 405 ones included.
    EXPECT_EQ(response->HeaderOr("content-length"), std::to_string(c.body.size()));
  }
}

TEST_F(HttpServerTest, ContentTypeGateGuardsJsonRoute) {
  StartServer();
  struct Case {
    std::optional<std::string> contentType;
    std::string body;
    int status;
  };
  // Only application/json and types ending in +json pass, in any case and with parameters.
  // Wildcards and near matches get 415 even without a body. A missing or empty Content-Type lets
  // the request through.
  const std::vector<Case> cases = {
      {"text/json", "{}", 415},
      {"text/json", "", 415},
      {"text/plain", "", 415},
      {"application/x-www-form-urlencoded", "a=1", 415},
      {"application/*", "{}", 415},
      {"*/*", "{}", 415},
      {"application/jsonx", "{}", 415},
      {"application", "{}", 415},
      {"application/json", "{}", 200},
      {"APPLICATION/JSON; charset=utf-8", "{}", 200},
      {"application/ld+json", "{}", 200},
      {"application/vnd.api+JSON;v=2", "{}", 200},
      {"", "{}", 200},            // present but empty: the handler decides
      {std::nullopt, "{}", 200},  // absent: the handler decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType.value_or("(none)") + " with body '" + c.body + "'");
    const std::string header = c.contentType ? "Content-Type: " + *c.contentType + "\r\n" : "";
    const auto response = Exchange(Request("POST", "/convert", header, c.body));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->Body, c.status == 200 ? c.body : "");
  }
}

TEST_F(HttpServerTest, ReadsBodiesWhateverTheirFraming) {
  StartServer();
  struct Case {
    std::string name;
    std::string head;
    std::vector<std::string> pieces;  // sent one after another
    int status;
    std::string body;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // "chunked" splits a chunk across two sends and carries an extension, which must be skipped. The
  // last two cases are framing errors that end in 400.
  const std::vector<Case> cases = {
      {"content length", Request("POST", "/convert", json + "Content-Length: 11\r\n"), {"{\"Text\":1}\n"}, 200,
       "{\"Text\":1}\n"},
      {"chunked",
       Request("POST", "/convert", json + "Transfer-Encoding: chunked\r\n"),
       {"4\r\n{\"Te\r\n", "7;ext=1\r\nxt\":2}\n\r\n0\r\n\r\n"},
       200,
       "{\"Text\":2}\n"},
      {"chunked without bytes", Request("POST", "/convert", json + "Transfer-Encoding: chunked\r\n"), {"0\r\n\r\n"},
       200, ""},
      {"byte by byte", Request("POST", "/convert", json + "Content-Length: 5\r\n"), {"h", "e", "l", "l", "o"}, 200,
       "hello"},
      {"broken chunk size", Request("POST", "/convert", json + "Transfer-Encoding: chunked\r\n"),
       {"zz\r\nabc\r\n0\r\n\r\n"}, 400, ""},
      {"chunk longer than its size", Request("POST", "/convert", json + "Transfer-Encoding: chunked\r\n"),
       {"2\r\nabcd\r\n0\r\n\r\n"}, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port_);
    client.Send(c.head);
    for (const std::string& piece : c.pieces) {
      client.Send(piece);
      // The short pause keeps the pieces apart on the wire, so the server reads the body in
      // several parts.
      std::this_thread::sleep_for(2ms);
    }
    const auto response = client.ReadFinal();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->Body, c.body);
    if (c.status != 200) {
      // Each framing error leaves the stream unreadable from that point, and the connection is
      // closed.
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

TEST_F(HttpServerTest, HandsBodyPiecesOverAsTheyArrive) {
  StartServer();
  TestClient client(port_);
  // Six bytes declared and three sent. The body cannot be complete, so any piece the handler has
  // recorded was passed on before the rest arrived.
  client.Send(Request("POST", "/convert", "Content-Type: application/json\r\nContent-Length: 6\r\n") + "abc");
  // The handler must see the first half while the second has not been sent.
  ASSERT_TRUE(WaitUntil([this] {
    std::lock_guard lock(piecesMutex_);
    return !pieces_.empty();
  }));
  {
    std::lock_guard lock(piecesMutex_);
    EXPECT_EQ(pieces_.front(), "abc");
  }
  client.Send("def");
  const auto response = client.ReadFinal();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "abcdef");
}

TEST_F(HttpServerTest, BodyEndingBeforeItsLengthIsBadRequest) {
  StartServer();
  TestClient client(port_);
  client.Send(Request("POST", "/convert", "Content-Type: application/json\r\nContent-Length: 10\r\n") + "abc");
  // Closing the write side ends the stream after 3 of the 10 declared bytes.
  client.ShutdownWrite();
  const auto response = client.ReadFinal();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 400);
  EXPECT_EQ(response->Body, "");
}

// The default body limit is 30,000,000 bytes. A declared length one byte above it is refused from
// the head alone, while exactly the limit is read in full in the next test.
TEST_F(HttpServerTest, DeclaredBodyOverTheLimitIsRefusedUnread) {
  StartServer();
  TestClient client(port_);
  // Only the header goes out: the answer must not wait for a body.
  client.Send(Request("POST", "/convert", "Content-Type: application/json\r\nContent-Length: 30000001\r\n"));
  const auto response = client.ReadFinal();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 413);
  // The unread body follows on the wire, so the answer closes the connection.
  EXPECT_EQ(response->HeaderOr("connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(HttpServerTest, BodyOfExactlyTheLimitIsRead) {
  StartServer();
  TestClient client(port_);
  client.Send(Request("POST", "/convert", "Content-Type: application/json\r\nContent-Length: 30000000\r\n"));
  // Thirty million spaces, more than Echo keeps, so the answer reports the byte count.
  client.Send(std::string(30'000'000, ' '));
  const auto response = client.ReadFinal();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(response->Body, "bytes:30000000");
}

TEST_F(HttpServerTest, CountedBodyOverTheLimitIsRefused) {
  ServerOptions options;
  options.MaxRequestBodySize = 10;
  StartServer(options);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string chunked = "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
  // Chunked bodies are measured by their decoded bytes. 0xa = 10 bytes passes, while 6 + 5 = 11 is
  // refused once the second chunk is read. A declared length of 11 is refused from the head.
  const std::vector<Case> cases = {
      {"chunked at the limit", Request("POST", "/convert", chunked) + "a\r\n0123456789\r\n0\r\n\r\n", 200},
      {"chunked past the limit", Request("POST", "/convert", chunked) + "6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n", 413},
      {"declared past the limit", JsonPost("/convert", "0123456789a"), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = Exchange(c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
  }
}

TEST_F(HttpServerTest, SlowBodyTimesOutOnlyWhenBehindTheMinimumRate) {
  ServerOptions options;
  options.MinRequestBodyDataRate = 1000;  // bytes per second
  options.MinRequestBodyDataRateGrace = 100ms;
  StartServer(options);
  const std::string head = Request("POST", "/convert", "Content-Type: application/json\r\nContent-Length: 1000\r\n");

  // 500 bytes pay for half a second: a pause past the grace period but within that is fine.
  TestClient ahead(port_);
  // 500 bytes at 1000 bytes per second cover 500 ms, so the 250 ms pause stays within what has
  // been paid for.
  ahead.Send(head + std::string(500, 'a'));
  std::this_thread::sleep_for(250ms);
  ahead.Send(std::string(500, 'b'));
  const auto accepted = ahead.ReadFinal();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Status, 200);

  // 10 bytes pay for 10 ms: stalling past the grace period gives 408.
  TestClient behind(port_);
  const auto start = std::chrono::steady_clock::now();
  behind.Send(head + std::string(10, 'a'));
  const auto refused = behind.ReadFinal();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 408);
  // However far behind the rate the client is, the refusal must not come before the grace period
  // ends.
  EXPECT_GE(std::chrono::steady_clock::now() - start, options.MinRequestBodyDataRateGrace);
  EXPECT_TRUE(behind.ClosedByServer());

  // The same on a connection kept alive, whose idle deadline lies far beyond the body's.
  ahead.Send(head + std::string(10, 'a'));
  // The earlier 200 left "ahead" open, so this 408 comes from the body's deadline and not from the
  // idle one.
  const auto refusedLater = ahead.ReadFinal();
  ASSERT_TRUE(refusedLater);
  EXPECT_EQ(refusedLater->Status, 408);
}

TEST_F(HttpServerTest, ExpectContinueGetsTheGoAheadWhenTheBodyIsRead) {
  StartServer();
  TestClient client(port_);
  client.Send(Request("POST", "/convert",
                      "Content-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"));
  // Read returns the next answer as it comes, here the interim 100 sent before any body byte.
  const auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->Status, 100);
  client.Send("{}");
  const auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(response->Body, "{}");
}

TEST_F(HttpServerTest, UnreadBodyIsDrainedWhenShortAndTheConnectionClosedWhenLong) {
  StartServer();
  TestClient shortBody(port_);
  // Two requests in one send. /early answers without reading its 10-byte body, and the server must
  // skip those bytes so the GET behind them is read as the next request.
  shortBody.Send(Request("POST", "/early", "", "0123456789") + Request("GET", "/"));
  const auto early = shortBody.ReadFinal();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Body, "early");
  EXPECT_NE(early->HeaderOr("connection"), "close");
  const auto next = shortBody.ReadFinal();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, "page");  // the unread body was not taken for a request

  TestClient longBody(port_);
  // A million bytes declared and a thousand sent: the body is not drained, and the answer comes
  // with Connection: close.
  longBody.Send(Request("POST", "/early", "Content-Length: 1000000\r\n") + std::string(1000, 'x'));
  const auto refused = longBody.ReadFinal();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Body, "early");
  EXPECT_EQ(refused->HeaderOr("connection"), "close");
  EXPECT_TRUE(longBody.ClosedByServer());
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  StartServer();
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Each case fails while the head is parsed. A 40 KiB header line gives 431.
  const std::vector<Case> cases = {
      {"not http", "GARBAGE\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"bad content length", "POST /convert HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"length and chunked",
       "POST /convert HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"headers too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port_);
    client.Send(c.request);
    const auto response = client.ReadFinal();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(HttpServerTest, HeadsThatLeaveTheBodyInDoubtAreRefusedAndClosed) {
  StartServer();
  struct Case {
    std::string name;
    std::string head;  // with its blank line, and any body
    int status;
    bool refused;  // answered, then closed: what follows is never read as a request
    std::string body = "";
  };
  const std::string post = "POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  // Transfer-Encoding passes only as a single bare "chunked", in any case and after empty list
  // elements. Other codings before chunked give 501, and any other list gives 400. Chunked in
  // HTTP/1.0, a missing Host in HTTP/1.1, a repeated Host in either version, and targets other
  // than origin or absolute form, apart from "*" with OPTIONS, are all refused.
  const std::vector<Case> cases = {
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n", 400, true},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n", 400, true},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", 400, true},
      {"chunk", post + "Transfer-Encoding: chunk\r\n\r\n", 400, true},
      {"quoted chunked", post + "Transfer-Encoding: \"chunked\"\r\n\r\n", 400, true},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n", 400, true},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400, true},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n\r\n", 400, true},
      {"empty coding list", post + "Transfer-Encoding: ,\r\n\r\n", 400, true},
      {"identity with a length", post + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", 400, true},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501, true},
      {"gzip and chunked on two lines",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501, true},
      {"chunked in HTTP/1.0 with keep-alive",
       "POST /convert HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, true},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"two Host headers in HTTP/1.0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nHost: a\r\nHost: a\r\n\r\n", 400,
       true},
      {"target without a slash", "GET convert HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"authority form", "GET x:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      // What the checks let through.
      {"chunked in capitals", post + "Transfer-Encoding:  Chunked \r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, false, "{}"},
      {"chunked after empty list elements", post + "Transfer-Encoding: , chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200,
       false, "{}"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false, "page"},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200, false, "page"},
      {"absolute form", "GET http://x/?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, false, "page"},
      {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
  };
  // A GET is appended after each head. It may be served only when that head left the body's end
  // unambiguous.
  const std::string smuggled = Request("GET", "/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port_);
    client.Send(c.head + smuggled);
    const auto response = client.ReadFinal();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->Body, c.body);
    // A refused head waits only 500 ms, since no second answer may come.
    const auto next = client.ReadFinal(c.refused ? 500ms : TestClient::kDefaultTimeout);
    if (c.refused) {
      EXPECT_EQ(response->HeaderOr("connection"), "close");
      EXPECT_FALSE(next) << "the bytes after the refused head were served as request " << next->Status;
      EXPECT_TRUE(client.ClosedByServer());
    } else {
      ASSERT_TRUE(next);
      EXPECT_EQ(next->Body, "page");
    }
  }
}

TEST_F(HttpServerTest, EndlessChunkFramingEndsTheConnectionWhateverTheRoute) {
  ServerOptions options;
  options.MinRequestBodyDataRateGrace = 10min;  // so that only the framing limits can end these
  StartServer(options);
  struct Flood {
    std::string name;
    std::string start;
    std::string repeated;
  };
  // Each flood keeps the body unfinished without end: an extension with no line end, a size made
  // of endless zeros, or trailer lines that never stop.
  const std::vector<Flood> floods = {
      {"chunk extension", "1;", std::string(4096, 'e')},
      {"zeros of a chunk size", "", std::string(4096, '0')},
      {"trailer", "1\r\nx\r\n0\r\n", "X-a: b\r\n"},
      // Chunks in good order after a quote that never closes: the parser looks for the quote's end in all of them.
      {"quote left open", "1;a=\"\r\nx\r\n", "1\r\nx\r\n"},
  };
  struct Route {
    std::string head;
    int status;  // the route's own answer, or the refusal of the body
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::vector<Route> routes = {
      {Request("POST", "/convert", "Content-Type: application/json\r\n" + chunked), 400},  // reads its body
      {Request("GET", "/", chunked), 200},         // leaves its body to the server
      {Request("POST", "/nothing", chunked), 404},  // refused before any of the body is read
      {Request("PUT", "/convert", chunked), 405},
  };
  // Every flood goes to every route. The framing limits must end the connection even when the
  // route never reads its body and the server has to drain or skip it.
  for (const Flood& flood : floods) {
    for (const Route& route : routes) {
      SCOPED_TRACE(flood.name + " to " + route.head.substr(0, route.head.find('\r')));
      TestClient client(port_);
      Flooder flooder(client, route.head + flood.start, flood.repeated);
      const auto response = client.ReadFinal();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->Status, route.status);
      EXPECT_EQ(response->HeaderOr("connection"), "close");
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

TEST_F(HttpServerTest, RefusalsAreAnsweredWithoutReadingTheBodyAndClose) {
  StartServer();
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The last case sends only part of a chunk, and the refusal must not wait for the rest.
  const std::vector<Case> cases = {
      {"not found", Request("POST", "/nothing", "", "0123456789"), 404},
      {"method not allowed", Request("PUT", "/convert", "Content-Type: application/json\r\n", "{}"), 405},
      {"unsupported media type", Request("POST", "/convert", "Content-Type: text/plain\r\n", "{}"), 415},
      {"not found, body still to come", Request("POST", "/nothing", "Transfer-Encoding: chunked\r\n") + "5\r\nab",
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port_);
    // A GET follows each refused request. Its bytes lie behind an unread body, so it must never be
    // served.
    client.Send(c.request + Request("GET", "/"));
    const auto response = client.ReadFinal();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->HeaderOr("connection"), "close");
    EXPECT_FALSE(client.ReadFinal(500ms));
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(HttpServerTest, FramingBytesCountTowardTheMinimumRate) {
  ServerOptions options;
  options.MinRequestBodyDataRate = 1000;  // bytes per second
  options.MinRequestBodyDataRateGrace = 100ms;
  StartServer(options);
  TestClient client(port_);
  // One byte of body per 150 ms, in chunks whose extensions carry a thousand
  // bytes each: the body alone is far below the rate, its bytes on the wire far above.
  const std::string chunk = "1;note=" + std::string(1000, 'e') + "\r\nx\r\n";
  client.Send(Request("POST", "/convert", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
  // Six chunks of 1012 bytes over about 900 ms: some 6,072 bytes on the wire, well above 1000 per
  // second, though the decoded body is only 6 bytes.
  for (int i = 0; i < 6; ++i) {
    client.Send(chunk);
    std::this_thread::sleep_for(150ms);
  }
  client.Send("0\r\n\r\n");
  const auto response = client.ReadFinal();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(response->Body, "xxxxxx");
}

TEST_F(HttpServerTest, DeadlinesHoldWhileBytesKeepComing) {
  ServerOptions options;
  options.RequestHeadersTimeout = 200ms;
  options.MinRequestBodyDataRate = 1000;
  options.MinRequestBodyDataRateGrace = 200ms;
  StartServer(options);
  struct Case {
    std::string name;
    std::string start;
    std::string repeated;  // one byte every 2 ms: 500 bytes per second
  };
  // Bytes arrive at half the minimum rate, so the deadline must measure total progress and not
  // restart with every byte. The chunked case declares one chunk of 0xF4240 = 1,000,000 bytes.
  const std::vector<Case> cases = {
      {"header", "GET / HTTP/1.1\r\nHost: x\r\nX-Drip: ", "a"},
      {"body", Request("POST", "/convert", "Content-Type: application/json\r\nContent-Length: 1000000\r\n"), " "},
      {"chunked body",
       Request("POST", "/convert", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + "F4240\r\n",
       " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port_);
    Flooder flooder(client, c.start, c.repeated, 2ms);
    const auto response = client.ReadFinal();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, 408);
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(HttpServerTest, ClientThatTakesNoBytesOfItsAnswerIsLetGo) {
  ServerOptions options;
  options.WriteStallTimeout = 1s;
  StartServer(options);
  // A small receive buffer makes the server's writes block soon after the client stops reading.
  constexpr int kSmallReceiveBuffer = 64 * 1024;

  // Stalls four times for half the stall timeout, longer than it in all: served whole.
  TestClient steady(port_, kSmallReceiveBuffer);
  steady.Send(Request("GET", "/large"));
  // Each pause is 500 ms, under the 1 s stall timeout, and is followed by taking a quarter of the
  // 32 MiB answer. The four pauses add up to 2 s, so only each stall is timed and not the whole
  // write.
  for (std::uint64_t part = 1; part <= 4; ++part) {
    std::this_thread::sleep_for(options.WriteStallTimeout / 2);
    ASSERT_TRUE(steady.DropUntilReceived(part * kLargeAnswer / 4));
  }
  EXPECT_FALSE(steady.ClosedByServer(100ms));  // the answer's head too was received, and the connection stays

  // Takes nothing for far longer than the stall timeout: disconnected, the answer cut short.
  TestClient stalled(port_, kSmallReceiveBuffer);
  stalled.Send(Request("GET", "/large"));
  // Three seconds with nothing taken, three times the stall timeout.
  std::this_thread::sleep_for(3 * options.WriteStallTimeout);
  EXPECT_TRUE(stalled.ClosedByServer());
  EXPECT_LT(stalled.ReceivedBytes(), kLargeAnswer);
  // Letting such a client go must not log an error.
  EXPECT_TRUE(LogEntries("error").empty());
}

TEST_F(HttpServerTest, SilentAndSlowClientsAreTimedOut) {
  ServerOptions options;
  options.RequestHeadersTimeout = 100ms;
  options.KeepAliveTimeout = 100ms;
  StartServer(options);

  // A connection that never sends is closed without an answer. An idle one is closed after its
  // answer. Only an unfinished head gets a 408.
  TestClient silent(port_);
  EXPECT_TRUE(silent.ClosedByServer());

  TestClient idle(port_);
  idle.Send(Request("GET", "/"));
  ASSERT_TRUE(idle.ReadFinal());
  EXPECT_TRUE(idle.ClosedByServer());

  TestClient halfHeader(port_);
  halfHeader.Send("GET / HTTP/1.1\r\nHo");
  const auto response = halfHeader.ReadFinal();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 408);
  EXPECT_TRUE(halfHeader.ClosedByServer());
}

TEST_F(HttpServerTest, ThrowingHandlerGets500AndOneErrorEntry) {
  StartServer();
  const auto response = Exchange(Request("GET", "/throw?q=1"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 500);
  EXPECT_EQ(response->Body, "");
  const auto errors = LogEntries("error");
  ASSERT_EQ(errors.size(), 1u);
  // The entry names the connection and the request's number on it. The first request is 00000001.
  EXPECT_NE(errors[0].find("Connection id \""), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(":00000001\""), std::string::npos) << errors[0];  // the request id
  EXPECT_NE(errors[0].find("GET /throw"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("broken <b>&</b>"), std::string::npos) << errors[0];
}

TEST_F(HttpServerTest, HeaderThatWouldSplitTheResponseFailsTheRequest) {
  StartServer();
  const auto response = Exchange(Request("GET", "/header-injection"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 500);
  // The request fails with 500 instead of the value being written, so no injected header reaches
  // the client.
  EXPECT_EQ(response->Headers.count("set-cookie"), 0u);
}

TEST_F(HttpServerTest, DevelopmentPageDescribesTheFailureEscaped) {
  ServerOptions options;
  options.Development = true;
  StartServer(options);
  struct Case {
    std::string target;
    int status;
    std::string escapedMessage;
    std::string rawMessage;
  };
  // The first target's query holds "<i>", which must not appear unescaped on the page either. A
  // BadHttpRequestException keeps its own status, here 415.
  const std::vector<Case> cases = {
      {"/throw?<i>=1", 500, "broken &lt;b&gt;&amp;&lt;/b&gt;", "<b>"},
      {"/refuse", 415, "no &lt;json&gt; here", "<json>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = Exchange(Request("GET", c.target));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->HeaderOr("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(response->Body.find(c.escapedMessage), std::string::npos) << response->Body;
    EXPECT_EQ(response->Body.find(c.rawMessage), std::string::npos) << response->Body;
    EXPECT_EQ(response->Body.find("<i>"), std::string::npos) << response->Body;
  }
}

TEST_F(HttpServerTest, ConnectionsStayOpenForFurtherRequests) {
  StartServer();
  TestClient client(port_);
  client.Send(Request("GET", "/"));
  const auto first = client.ReadFinal();
  client.Send(JsonPost("/convert", "{\"a\":1}"));
  const auto second = client.ReadFinal();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Body, "page");
  EXPECT_EQ(second->Body, "{\"a\":1}");

  client.Send(Request("GET", "/nothing") + Request("GET", "/"));  // pipelined
  const auto third = client.ReadFinal();
  const auto fourth = client.ReadFinal();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(third->Status, 404);
  EXPECT_EQ(fourth->Body, "page");

  TestClient oldClient(port_);
  // HTTP/1.0 without keep-alive: the page is served, then the connection closes.
  oldClient.Send("GET / HTTP/1.0\r\n\r\n");
  const auto old = oldClient.ReadFinal();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Body, "page");
  EXPECT_TRUE(oldClient.ClosedByServer());
}

TEST_F(HttpServerTest, BlockingWorkStallsNeitherIoNorQueuedWork) {
  ServerOptions options;
  // One I/O thread and one worker. The first /blocking takes the worker and the second must wait
  // for it, while the page is still served on the I/O thread.
  options.IoThreads = 1;
  options.WorkerThreads = 1;
  StartServer(options);
  TestClient first(port_);
  first.Send(Request("GET", "/blocking"));
  // The second request is sent only after the first holds the worker, so the order of the two is
  // fixed.
  ASSERT_TRUE(WaitUntil([this] { return blockingEntered_ == 1; }));
  TestClient queued(port_);
  queued.Send(Request("GET", "/blocking"));  // waits for the only worker

  const auto page = Exchange(Request("GET", "/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Body, "page");

  release_.Open();
  const auto firstResponse = first.ReadFinal();
  const auto queuedResponse = queued.ReadFinal();
  ASSERT_TRUE(firstResponse && queuedResponse);
  EXPECT_EQ(firstResponse->Body, "blocked 7");
  EXPECT_EQ(queuedResponse->Body, "blocked 7");
}

TEST_F(HttpServerTest, HandlerLearnsThatTheClientWentAway) {
  StartServer();
  auto seen = clientGoneSeen_.get_future();
  TestClient client(port_);
  client.Send(Request("GET", "/gone"));
  std::this_thread::sleep_for(20ms);
  client.Close();
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

TEST_F(HttpServerTest, ClientGoneDuringTheWriteLogsNothing) {
  StartServer();
  {
    TestClient client(port_);
    client.Send(Request("GET", "/large"));
    // The connection is closed with reset right after the request, so the server's write of the
    // large answer meets a connection that is gone.
    client.Close(/*reset=*/true);
  }
  server_->Stop();  // returns once the connection has ended
  EXPECT_TRUE(LogEntries("error").empty());
  EXPECT_TRUE(LogEntries("warning").empty());
}

TEST_F(HttpServerTest, StopLetsRequestsInFlightFinishAndClosesIdleConnections) {
  StartServer();
  TestClient idle(port_);
  idle.Send(Request("GET", "/"));
  ASSERT_TRUE(idle.ReadFinal());

  TestClient busy(port_);
  busy.Send(Request("GET", "/blocking"));
  ASSERT_TRUE(WaitUntil([this] { return blockingEntered_ == 1; }));

  // Stop runs on its own thread, since it does not return while the blocked request is in flight.
  std::thread stopper([this] { server_->Stop(); });
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(WaitUntil([this] {  // no longer accepting
    try {
      // The constructor throws once connecting fails, which means the listener is closed.
      TestClient late(port_);
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  release_.Open();
  const auto response = busy.ReadFinal();
  stopper.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "blocked 7");
  // An answer that finishes during Stop carries Connection: close.
  EXPECT_EQ(response->HeaderOr("connection"), "close");
  // Nothing was abandoned, because the request finished within the shutdown timeout.
  EXPECT_EQ(server_->AbandonedRequests(), 0u);
  server_->Wait();  // returns at once after Stop
}

TEST_F(HttpServerTest, StopAbortsRequestsThatOutlastTheShutdownTimeout) {
  ServerOptions options;
  options.ShutdownTimeout = 100ms;
  StartServer(options);
  TestClient busy(port_);
  busy.Send(Request("GET", "/blocking"));
  ASSERT_TRUE(WaitUntil([this] { return blockingEntered_ == 1; }));
  std::thread stopper([this] { server_->Stop(); });
  EXPECT_FALSE(busy.ReadFinal());  // the connection ends without an answer
  release_.Open();                 // the worker finishes only now; Stop waits for it
  stopper.join();
}

TEST_F(HttpServerTest, StopAbandonsWorkThatOutlastsTheShutdownTimeoutAndReturns) {
  ServerOptions options;
  options.ShutdownTimeout = 100ms;
  StartServer(options);
  TestClient busy(port_);
  busy.Send(Request("GET", "/blocking"));
  ASSERT_TRUE(WaitUntil([this] { return blockingEntered_ == 1; }));

  // The worker stays blocked until the latch opens or gives up: Stop must not wait for it.
  auto stopped = std::async(std::launch::async, [this] { server_->Stop(); });
  // Stop must return within half the latch timeout, before the worker could give up on its own,
  // which shows that Stop did not wait for it.
  const bool returned = stopped.wait_for(kLatchTimeout / 2) == std::future_status::ready;
  release_.Open();
  ASSERT_TRUE(returned);
  EXPECT_EQ(server_->AbandonedRequests(), 1u);
  const auto warnings = LogEntries("warning");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning counts the requests Stop left behind.
  EXPECT_NE(warnings[0].find("1 request still in flight"), std::string::npos) << warnings[0];
  EXPECT_FALSE(busy.ReadFinal());
  server_.reset();  // waits for the worker, which uses the latch
}

TEST_F(HttpServerTest, StopUnderLoadEndsEveryConnection) {
  StartServer();
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([this, i, &answered] {
      try {
        TestClient client(port_);
        for (;;) {
          // Even-numbered clients fetch the page and odd ones post JSON, each on one kept-alive
          // connection, until an answer fails to come.
          client.Send(i % 2 == 0 ? Request("GET", "/") : JsonPost("/convert", "{\"Text\":\"x\"}"));
          if (!client.ReadFinal()) return;
          ++answered;
        }
      } catch (const std::runtime_error&) {
        // the server went away while sending
      }
    });
  }
  // More than 100 answers in all, so Stop happens while requests are flowing.
  ASSERT_TRUE(WaitUntil([&answered] { return answered > 100; }));
  server_->Stop();
  for (auto& client : clients) client.join();  // each one saw its connection end
}

TEST_F(HttpServerTest, ManyIdleConnectionsDoNotKeepOthersOut) {
  StartServer();
  std::vector<std::unique_ptr<TestClient>> idle;
  // 2000 connections that send nothing. A new client must still be served.
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<TestClient>(port_));
  const auto response = Exchange(Request("GET", "/"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "page");
}

int OpenDescriptorCount() {
  // Counts this process's open descriptors through /proc, as Linux exposes them.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(HttpServerTest, AcceptingSurvivesRunningOutOfDescriptors) {
  StartServer();
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  std::vector<std::unique_ptr<TestClient>> clients;
  {
    rlimit tight = original;
    // Leaves room for eight more descriptors, which the clients and the server share.
    tight.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Clients and the server share the limit: it runs out on both sides.
    try {
      // Asks for up to 32 clients. Creation stops at the first constructor that throws once
      // descriptors run out.
      for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<TestClient>(port_));
    } catch (const std::runtime_error&) {
    }
    std::this_thread::sleep_for(300ms);  // the server meets the limit while accepting
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  }
  // The first failure is logged; the retries that follow within the minute are only counted.
  EXPECT_EQ(LogEntries("warning").size(), 1u);
  // Freeing the clients gives back descriptors, and the server must accept again without a
  // restart.
  clients.clear();
  const auto response = Exchange(Request("GET", "/"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "page");
}

// Start must throw when the port is already held by another server.
TEST(HttpServerStartTest, AddressInUseFailsStart) {
  ServerOptions options;
  options.Urls = {"http://127.0.0.1:0"};
  options.IoThreads = options.WorkerThreads = 1;
  HttpServer first(options);
  first.Start();
  const std::string address = first.ListeningAddresses().at(0);
  EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
  // Port 0 in the URL is replaced by the port actually bound.
  EXPECT_NE(address, "http://127.0.0.1:0");

  options.Urls = {address};
  HttpServer second(options);
  EXPECT_THROW(second.Start(), std::runtime_error);
}

}  // namespace
}  // namespace furigana::http
