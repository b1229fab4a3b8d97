#pragma once

// A deliberately simple HTTP/1.1 client over a plain socket, so that tests can
// send exactly the bytes they mean (broken framing, pieces, early closes).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace furigana::http::testing {

struct ClientResponse {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;

  std::string HeaderOr(const std::string& name, std::string fallback = "") const {
    const auto found = Headers.find(name);
    return found == Headers.end() ? fallback : found->second;
  }
};

class TestClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // Throws std::runtime_error when the connection cannot be made. A
  // `receiveBuffer` in bytes keeps the kernel from taking much of an answer
  // that the test does not read.
  explicit TestClient(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect() failed");
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send() failed");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Also wakes a send() blocked on another thread.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Closes at once; with `reset` the peer gets a reset instead of an end of stream.
  void Close(bool reset = false) {
    if (fd_ < 0) return;
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd_);
    fd_ = -1;
  }

  // The next response, interim ones (100 Continue) included; none when the
  // connection ends or the time runs out first.
  std::optional<ClientResponse> Read(std::chrono::milliseconds timeout = kDefaultTimeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    ClientResponse response;
    const std::string head = pending_.substr(0, headerEnd);
    pending_.erase(0, headerEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    response.Status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.Headers[name] = value;
    }
    const std::size_t length = std::stoul(response.HeaderOr("content-length", "0"));
    while (pending_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    response.Body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
  }

  // The next response that is not an interim one.
  std::optional<ClientResponse> ReadFinal(std::chrono::milliseconds timeout = kDefaultTimeout) {
    for (;;) {
      auto response = Read(timeout);
      if (!response || response->Status >= 200) return response;
    }
  }

  // Every byte received so far, responses and dropped bytes included.
  std::uint64_t ReceivedBytes() const { return received_; }

  // Reads and drops until `total` bytes have been received in all; false when
  // the connection ends or the time runs out first.
  bool DropUntilReceived(std::uint64_t total, std::chrono::milliseconds timeout = kDefaultTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (received_ < total) {
      if (!Fill(deadline)) return false;
      pending_.clear();
    }
    return true;
  }

  // True when the server ends the connection within the time (unread bytes are dropped).
  bool ClosedByServer(std::chrono::milliseconds timeout = kDefaultTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (Fill(deadline)) pending_.clear();
    return closed_;
  }

 private:
  // Appends what arrives before the deadline; false on end of stream, error or time out.
  bool Fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    const auto received = ::recv(fd_, chunk, sizeof chunk, 0);
    if (received <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(received));
    received_ += static_cast<std::uint64_t>(received);
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  std::uint64_t received_ = 0;
  bool closed_ = false;
};

}  // namespace furigana::http::testing
