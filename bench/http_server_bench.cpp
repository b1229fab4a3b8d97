// Throughput of the HTTP server over loopback, side by side in one run: one
// keep-alive connection, a new connection per request, several connections at
// once, a large body, and GET "/" while every worker is busy with blocking work.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "service/index_page.h"

namespace {

namespace asio = boost::asio;
using namespace furigana::http;
using Clock = std::chrono::steady_clock;

// Just enough of a client: one request, then the response read by its Content-Length.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    // TCP_NODELAY turns off Nagle's algorithm, so a small request goes out at once instead of
    // waiting to be merged with later bytes.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Client() { ::close(fd_); }

  // Sends the head, then the body, reads until the blank line ending the headers, takes the
  // Content-Length after it and reads until that many body bytes are in. Returns the body length;
  // bytes beyond this response stay in pending_ for the next call.
  std::size_t Exchange(const std::string& request, const std::string& body = "") {
    Send(request);
    Send(body);
    std::size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) Fill();
    const std::size_t lengthAt = pending_.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; stoul stops at the first non-digit, so
    // "Content-Length: 42\r\n" gives 42.
    const std::size_t length = std::stoul(pending_.substr(lengthAt + 16));
    while (pending_.size() < headerEnd + 4 + length) Fill();
    // Only this response is consumed, so the same connection can carry the next exchange.
    pending_.erase(0, headerEnd + 4 + length);
    return length;
  }

 private:
  // send may take fewer bytes than offered, so it loops on the rest; MSG_NOSIGNAL turns a closed
  // peer into an error return instead of a SIGPIPE. An empty body sends nothing.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Appends what one recv gives, at most 64 KiB; zero (the peer closed) or an error throws.
  void Fill() {
    char chunk[65536];
    const auto received = ::recv(fd_, chunk, sizeof chunk, 0);
    if (received <= 0) throw std::runtime_error("connection closed");
    pending_.append(chunk, static_cast<std::size_t>(received));
  }

  int fd_;
  std::string pending_;
};

// No Connection: close header, so the connection is expected to stay open after the response.
const std::string kGet = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Requests per second over a single connection reused for every request.
double KeepAliveRate(std::uint16_t port, int requests) {
  Client client(port);
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) client.Exchange(kGet);
  return requests / Seconds(start);
}

double NewConnectionRate(std::uint16_t port, int requests) {
  const auto start = Clock::now();
  // A temporary Client per iteration, so connect, exchange and close are all inside the timing.
  for (int i = 0; i < requests; ++i) Client(port).Exchange(kGet);
  return requests / Seconds(start);
}

// Each thread opens its own connection; the clock runs from before the first thread starts to the
// last join, so the rate is all requests over wall time, 8 × 2000 = 16000 in main.
double ConcurrentRate(std::uint16_t port, int connections, int requestsEach) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([port, requestsEach] {
      Client client(port);
      for (int i = 0; i < requestsEach; ++i) client.Exchange(kGet);
    });
  }
  for (auto& thread : threads) thread.join();
  return connections * requestsEach / Seconds(start);
}

// MB/s, in units of 10^6 bytes, for one POST whose body the handler counts as it reads.
double BodyThroughput(std::uint16_t port, std::size_t bytes) {
  Client client(port);
  const std::string body(bytes, ' ');
  const std::string head = "POST /echo HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
  const auto start = Clock::now();
  client.Exchange(head, body);
  return static_cast<double>(bytes) / Seconds(start) / 1e6;
}

}  // namespace

int main() {
  ServerOptions options;
  // Port 0 lets the system pick a free port; the chosen one is read back after Start.
  options.Urls = {"http://127.0.0.1:0"};
  options.IoThreads = 2;
  options.WorkerThreads = 2;
  HttpServer server(options);
  const std::string& page = furigana::IndexPage();
  // Holds every /busy handler in its blocking loop until main clears it.
  std::atomic<bool> busy{true};
  server.Map("GET", "/", [&page](HttpContext& context) -> asio::awaitable<void> {
    context.SetHeader("Content-Type", "text/html");
    context.Body() = page;
    co_return;
  });
  server.Map("POST", "/echo", [](HttpContext& context) -> asio::awaitable<void> {
    std::size_t total = 0;
    // Only the size of each piece is added up, so the cost measured is reading the body, not
    // keeping it.
    co_await context.ReadBodyAsync([&total](std::string_view piece) { total += piece.size(); });
    context.Body() = std::to_string(total);
  });
  server.Map("GET", "/busy", [&busy](HttpContext& context) -> asio::awaitable<void> {
    // The blocking loop occupies a worker thread until busy turns false.
    co_await context.RunBlocking([&busy] {
      while (busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  server.Start();
  const std::string address = server.ListeningAddresses().at(0);
  // The port is the text after the last colon of the first listening address.
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

  // Untimed round, so connection setup and first-use costs stay out of the figures.
  KeepAliveRate(port, 500);  // warm up
  const double keepAlive = KeepAliveRate(port, 5000);
  const double fresh = NewConnectionRate(port, 2000);
  const double concurrent = ConcurrentRate(port, 8, 2000);
  const double body = BodyThroughput(port, 30'000'000);

  // Every worker blocked (and more work queued): GET "/" must not notice.
  std::vector<std::unique_ptr<Client>> blockers;
  std::vector<std::thread> blocked;
  // Four blocking requests against two workers: two hold the workers and two wait in the queue.
  for (int i = 0; i < 4; ++i) {
    blocked.emplace_back([port] {
      Client client(port);
      client.Exchange("GET /busy HTTP/1.1\r\nHost: bench\r\n\r\n");
    });
  }
  // Gives the blocking requests time to reach the server before the GET "/" rate is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double whileBusy = KeepAliveRate(port, 5000);
  // Lets the blocked handlers finish, so their clients get responses and the threads can be
  // joined.
  busy = false;
  for (auto& thread : blocked) thread.join();

  std::printf("GET / (the service's %zu-byte page), 2 I/O threads, 2 workers\n", page.size());
  std::printf("%-40s %12.0f req/s   1.00\n", "one keep-alive connection", keepAlive);
  // Each rate is also shown divided by the keep-alive rate.
  std::printf("%-40s %12.0f req/s   %.2f\n", "a new connection per request", fresh, fresh / keepAlive);
  std::printf("%-40s %12.0f req/s   %.2f\n", "8 keep-alive connections at once", concurrent, concurrent / keepAlive);
  std::printf("%-40s %12.0f req/s   %.2f\n", "one connection, every worker blocked", whileBusy, whileBusy / keepAlive);
  std::printf("%-40s %12.0f MB/s\n", "30,000,000-byte body read", body);
  server.Stop();
  return 0;
}
