#include "http/connection.h"

#include <cxxabi.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <span>
#include <tuple>
#include <typeinfo>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <spdlog/spdlog.h>

namespace furigana::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kFirstReadSize = 4096;          // first bytes of a request, read while idle
constexpr std::size_t kReadSize = 16 * 1024;          // most bytes one read of a request takes from the socket
constexpr std::size_t kBodyPieceSize = 16 * 1024;     // most bytes handed to a body sink at once
constexpr std::size_t kMaxChunkLine = 4096;           // a chunk's size line with its extensions
constexpr std::uint64_t kMaxDrainBytes = 64 * 1024;   // an unread body rest we still read to keep the connection
constexpr auto kDrainTime = 1s;                       // ... if it arrives this quickly
constexpr std::uint64_t kMaxLingerBytes = 1 << 20;    // after our final answer, what we read and drop so that the
constexpr auto kLingerTime = 1s;                      // client sees the answer and not a reset
constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

const boost::system::error_category& ParserErrors() { return bhttp::make_error_code(bhttp::error::bad_method).category(); }

Connection::Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Connection::Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string Hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : name;
}

struct FailureDescription {
  std::string Type;
  std::string Message;
  int Status;  // what the diagnostic page answers with
};

FailureDescription Describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BadHttpRequestException& e) {
    const bool answerable = e.StatusCode() >= 400 && e.StatusCode() <= 599;
    return {Demangle(typeid(e).name()), e.what(), answerable ? e.StatusCode() : 500};
  } catch (const std::exception& e) {
    return {Demangle(typeid(e).name()), e.what(), 500};
  } catch (...) {
    return {"unknown exception", "", 500};
  }
}

std::string DiagnosticPage(const FailureDescription& failure, const HttpRequest& request) {
  const std::string reason = HtmlEscape(std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(failure.Status))));
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + reason +
      "</title></head>\n<body>\n<h1>An unhandled exception occurred while processing the request.</h1>\n<h2>" +
      HtmlEscape(failure.Type) + ": " + HtmlEscape(failure.Message) + "</h2>\n<table>\n";
  const std::pair<std::string_view, std::string> rows[] = {
      {"Status", std::to_string(failure.Status)}, {"Method", request.Method},
      {"Target", request.Target},                 {"Connection id", request.ConnectionId},
      {"Request id", request.RequestId},
  };
  for (const auto& [name, value] : rows) {
    page += "<tr><th>" + HtmlEscape(name) + "</th><td>" + HtmlEscape(value) + "</td></tr>\n";
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

std::exception_ptr BodyReadFailure(const error_code& ec) {
  if (ec == asio::error::timed_out) {
    return std::make_exception_ptr(BadHttpRequestException(
        408, "Reading the request body timed out due to data arriving too slowly."));
  }
  if (ec == asio::error::eof) {
    return std::make_exception_ptr(BadHttpRequestException(400, "Unexpected end of request content."));
  }
  if (ec.category() == ParserErrors() || ec.category() == FramingErrorCategory()) {
    return std::make_exception_ptr(BadHttpRequestException(400, "Malformed request body: " + ec.message()));
  }
  return std::make_exception_ptr(HttpIoException("Reading the request body failed: " + ec.message()));
}

bool IsServerFramingHeader(std::string_view name) {
  return EqualsIgnoringCase(name, "Content-Length") || EqualsIgnoringCase(name, "Transfer-Encoding") ||
         EqualsIgnoringCase(name, "Connection");
}

}  // namespace

std::string NextConnectionId() {
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  constexpr int kLength = 13;  // 13 digits of 5 bits cover 64 bits
  static std::atomic<std::uint64_t> counter{
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
  std::uint64_t value = counter.fetch_add(1);
  std::string id(kLength, '0');
  for (int i = kLength - 1; i >= 0; --i, value >>= 5) id[i] = kAlphabet[value & 31];
  return id;
}

void ServerShared::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(Mutex);
  Live.emplace(connection.get(), connection);
}

void ServerShared::Unregister(const Connection* connection) {
  std::lock_guard lock(Mutex);
  if (Live.erase(connection) != 0 && Live.empty()) Drained.notify_all();
}

Connection::Connection(ServerShared& server, Socket socket)
    : server_(server),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      // A header up to its limit, or a chunk line and a trailer up to theirs,
      // and what the read that found their end brought along.
      buffer_(server.Options.MaxRequestHeadersSize + kMaxChunkLine + 2 * kReadSize),
      id_(NextConnectionId()),
      descriptor_(socket_.native_handle()) {}

Connection::~Connection() = default;

asio::awaitable<void> Connection::Run() {
  const auto self = shared_from_this();  // the coroutine frame keeps the connection alive
  server_.Register(self);
  // Also when the frame ends by an exception or is destroyed unfinished: Stop waits for the list to empty.
  struct Unregistration {
    ServerShared& server;
    const Connection* connection;
    ~Unregistration() { server.Unregister(connection); }
  } unregistration{server_, this};

  bool lingering = false;
  while (co_await WaitForRequest()) {
    inRequest_ = true;
    if (!co_await ReadHeader(lingering)) break;
    const bool more = co_await Serve(lingering);
    inRequest_ = false;
    if (!more) break;
  }
  inRequest_ = false;
  co_await Close(lingering);
}

void Connection::OnServerStopping() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) {
      error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
}

void Connection::Abort() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->CloseSocket();
  });
}

asio::awaitable<bool> Connection::WaitForRequest() {
  if (server_.Stopping) co_return false;
  if (buffer_.size() > 0) co_return true;  // the client sent its next request along with the last one
  if (buffer_.capacity() > kFirstReadSize) buffer_.shrink_to_fit();  // idle connections keep no large buffer
  const auto& options = server_.Options;
  idle_ = true;
  ArmDeadline(Clock::now() + (requestCount_ == 0 ? options.RequestHeadersTimeout : options.KeepAliveTimeout));
  const auto [ec, received] = co_await socket_.async_read_some(buffer_.prepare(kFirstReadSize), kAwaitTuple);
  DisarmDeadline();
  idle_ = false;
  // Bytes that came are a request, even when the deadline passed as they came.
  if (ec) co_return false;  // the client closed, the time ran out or the server is stopping
  buffer_.commit(received);
  co_return true;
}

asio::awaitable<Connection::ReadResult> Connection::ReadMore() {
  if (deadlinePassed_) co_return ReadResult{asio::error::timed_out};
  // Every caller reads only when the parser cannot go on without more, and
  // the parser and the framer bound what they hold back: this is a last guard.
  const std::size_t room = std::min(kReadSize, buffer_.max_size() - buffer_.size());
  if (room == 0) co_return ReadResult{bhttp::error::buffer_overflow};
  auto [ec, received] = co_await socket_.async_read_some(buffer_.prepare(room), kAwaitTuple);
  buffer_.commit(received);
  // A read that completed just as the deadline passed is late all the same:
  // the cancel may have found no read to cancel, and the next would go on.
  if (deadlinePassed_) ec = asio::error::timed_out;
  co_return ReadResult{ec, received};
}

asio::awaitable<bool> Connection::ReadHeader(bool& lingering) {
  parser_.emplace();
  parser_->header_limit(server_.Options.MaxRequestHeadersSize);
  parser_->body_limit(boost::none);  // the body limit is ReadBodyAsync's, which answers it with 413
  framer_.reset();
  bodyStarted_ = false;
  bodyFailure_ = nullptr;
  bodyBytes_ = 0;
  bodyWireBytes_ = 0;
  expectsContinue_ = false;
  continueSent_ = false;

  ArmDeadline(Clock::now() + server_.Options.RequestHeadersTimeout);
  error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser_->is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) break;
      ec = {};
    }
    if (ec = (co_await ReadMore()).Error; ec) break;
  }
  DisarmDeadline();

  if (!ec) {
    const auto refusal = CheckRequestHead(parser_->get(), parser_->chunked());
    if (!refusal) co_return true;
    lingering = true;
    co_return co_await Refuse(static_cast<bhttp::status>(refusal->Status), refusal->Reason);
  }
  bhttp::status status;
  if (ec == asio::error::timed_out) {
    status = bhttp::status::request_timeout;
  } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    status = bhttp::status::request_header_fields_too_large;
  } else if (ec.category() == ParserErrors()) {
    status = bhttp::status::bad_request;
  } else {
    co_return false;  // the connection broke: nobody to answer
  }
  lingering = true;
  co_return co_await Refuse(status, ec.message());
}

asio::awaitable<bool> Connection::Refuse(bhttp::status status, std::string_view reason) {
  if (server_.Logger && server_.Logger->should_log(spdlog::level::debug)) {
    server_.Logger->debug("Connection id \"{}\" bad request data: \"{}\" ({})", id_, reason,
                          static_cast<unsigned>(status));
  }
  Response response{status, 11};
  response.keep_alive(false);
  response.prepare_payload();
  co_await Write(response);
  co_return false;  // the stream can no longer be trusted to hold requests
}

HttpRequest Connection::DescribeRequest() {
  const auto& message = parser_->get();
  HttpRequest request;
  request.Method = std::string(message.method_string());
  request.Target = std::string(message.target());
  request.Path = std::string(PathOfTarget(request.Target));
  for (const auto& field : message) request.Headers.emplace_back(field.name_string(), field.value());
  if (const auto length = parser_->content_length()) request.ContentLength = *length;
  request.Chunked = parser_->chunked();
  request.ConnectionId = id_;
  request.RequestId = id_ + ":" + Hex8(++requestCount_);
  expectsContinue_ = message.version() >= 11 && !parser_->is_done() &&
                     EqualsIgnoringCase(message[bhttp::field::expect], "100-continue");
  return request;
}

asio::awaitable<bool> Connection::Serve(bool& lingering) {
  HttpContext context(DescribeRequest(), *this, *server_.Workers);
  const HttpRequest& request = context.Request();
  const RouteMatch match = server_.Routes.Match(request.Method, request.Path, request.Header("Content-Type"));

  std::exception_ptr failure;
  switch (match.Outcome) {
    case RouteOutcome::NotFound:
      context.StatusCode() = 404;
      break;
    case RouteOutcome::MethodNotAllowed:
      context.StatusCode() = 405;
      context.SetHeader("Allow", match.Allow);
      break;
    case RouteOutcome::UnsupportedMediaType:
      context.StatusCode() = 415;
      break;
    case RouteOutcome::Found:
      try {
        co_await match.Matched->Handler(context);
      } catch (...) {
        failure = std::current_exception();
      }
      break;
  }
  // Nobody to answer: the connection closes, with whatever of the body is left.
  if (!failure && context.Abandoned()) co_return false;

  const unsigned version = parser_->get().version() == 10 ? 10 : 11;
  Response response;
  if (!failure) {
    try {
      response = ResponseOf(context, version);
    } catch (...) {
      failure = std::current_exception();  // a status or body the protocol cannot carry
    }
  }
  if (failure) response = FailureResponse(failure, request, version);

  // A refusal does not read on through a body of any length to keep the
  // connection: the answer goes out and the connection closes.
  const bool refusedWithBodyLeft = response.result_int() >= 400 && !parser_->is_done();
  const bool keepAlive =
      co_await FinishBody(parser_->keep_alive() && !server_.Stopping && !refusedWithBodyLeft, lingering);
  response.keep_alive(keepAlive);
  if (!co_await Write(response)) co_return false;
  co_return keepAlive;
}

Connection::Response Connection::ResponseOf(HttpContext& context, unsigned version) {
  const int status = context.StatusCode();
  if (status < 100 || status > 599) throw std::out_of_range("Invalid response status " + std::to_string(status) + ".");
  Response response{static_cast<bhttp::status>(status), version};
  for (const auto& [name, value] : context.ResponseHeaders()) {
    if (!IsServerFramingHeader(name)) response.insert(name, value);
  }
  response.body() = std::move(context.Body());
  response.prepare_payload();
  return response;
}

Connection::Response Connection::FailureResponse(std::exception_ptr failure, const HttpRequest& request,
                                                 unsigned version) {
  const FailureDescription description = Describe(failure);
  if (server_.Logger) {
    server_.Logger->error(
        "Connection id \"{}\", Request id \"{}\": An unhandled exception was thrown by the application while "
        "handling {} {}. {}: {}",
        request.ConnectionId, request.RequestId, request.Method, request.Path, description.Type, description.Message);
  }
  if (!server_.Options.Development) {
    Response response{bhttp::status::internal_server_error, version};
    response.prepare_payload();
    return response;
  }
  Response response{static_cast<bhttp::status>(description.Status), version};
  response.set(bhttp::field::content_type, "text/html; charset=utf-8");
  response.body() = DiagnosticPage(description, request);
  response.prepare_payload();
  return response;
}

asio::awaitable<void> Connection::ReadBodyAsync(std::function<void(std::string_view)> sink) {
  if (bodyFailure_) std::rethrow_exception(bodyFailure_);
  if (!parser_ || parser_->is_done()) co_return;
  const ServerOptions& options = server_.Options;
  if (!bodyStarted_) {
    bodyStarted_ = true;
    bodyStart_ = Clock::now();
    bodyWireBytes_ = buffer_.size();  // came with the header
    if (const auto declared = parser_->content_length(); declared && *declared > options.MaxRequestBodySize) {
      FailBody(TooLarge());  // refused before a byte of it is read
    }
    if (expectsContinue_) co_await SendContinue();
  }

  const auto piece = std::make_unique_for_overwrite<char[]>(kBodyPieceSize);
  while (!parser_->is_done()) {
    const BodyFramer::Step step = Framer().Put(Buffered(), piece.get(), kBodyPieceSize);
    buffer_.consume(step.Used);
    if (step.Written > 0) {
      bodyBytes_ += step.Written;
      if (bodyBytes_ > options.MaxRequestBodySize) FailBody(TooLarge());
      sink(std::string_view(piece.get(), step.Written));
    }
    if (step.Error) FailBody(BodyReadFailure(step.Error));
    if (!step.NeedsBytes) continue;
    ArmDeadline(BodyDeadline());
    const ReadResult read = co_await ReadMore();
    DisarmDeadline();
    bodyWireBytes_ += read.Bytes;
    if (read.Error) FailBody(BodyReadFailure(read.Error));
  }
}

BodyFramer& Connection::Framer() {
  if (!framer_) framer_.emplace(*parser_, ChunkLimits{kMaxChunkLine, server_.Options.MaxRequestHeadersSize});
  return *framer_;
}

std::string_view Connection::Buffered() const {
  const auto bytes = buffer_.data();
  return {static_cast<const char*>(bytes.data()), bytes.size()};
}

std::exception_ptr Connection::TooLarge() const {
  return std::make_exception_ptr(BadHttpRequestException(
      413, "Request body too large. The max request body size is " +
               std::to_string(server_.Options.MaxRequestBodySize) + " bytes."));
}

Connection::Clock::time_point Connection::BodyDeadline() const {
  const ServerOptions& options = server_.Options;
  if (options.MinRequestBodyDataRate <= 0) return Clock::time_point::max();
  // Slower than the minimum rate once the grace period is over: the bytes so far
  // pay for bytes/rate seconds since the body started. Framing bytes pay too;
  // the framer bounds how many of them a chunk or a trailer may have.
  const auto earned = Seconds(static_cast<double>(bodyWireBytes_) / options.MinRequestBodyDataRate);
  return bodyStart_ + std::max<Clock::duration>(options.MinRequestBodyDataRateGrace, earned);
}

void Connection::FailBody(std::exception_ptr failure) {
  bodyFailure_ = failure;
  std::rethrow_exception(failure);
}

asio::awaitable<void> Connection::SendContinue() {
  continueSent_ = true;
  std::vector<asio::const_buffer> interim{asio::buffer(kContinueResponse)};
  if (!co_await WriteAll(std::move(interim))) {
    clientGone_ = true;  // the body read that follows reports the broken connection
  }
}

asio::awaitable<bool> Connection::FinishBody(bool keepAlive, bool& lingering) {
  if (parser_->is_done()) co_return keepAlive;
  // The rest of the body is still on its way: the connection can only carry
  // another request once it has been read.
  lingering = true;
  if (!keepAlive || bodyFailure_) co_return false;
  if (expectsContinue_ && !continueSent_) co_return false;  // the client may never send it
  if (const auto remaining = parser_->content_length_remaining(); remaining && *remaining > kMaxDrainBytes) {
    co_return false;
  }
  // Bounded by the bytes read, framing and all, and by the time they take.
  ArmDeadline(Clock::now() + kDrainTime);
  std::uint64_t drained = 0;
  std::array<char, kFirstReadSize> piece;
  bool finished = false;
  for (;;) {
    const BodyFramer::Step step = Framer().Put(Buffered(), piece.data(), piece.size());
    buffer_.consume(step.Used);
    if (step.Error) break;
    if (parser_->is_done()) {
      finished = true;
      break;
    }
    if (!step.NeedsBytes) continue;
    const ReadResult read = co_await ReadMore();
    drained += read.Bytes;
    if (read.Error || drained > kMaxDrainBytes) break;
  }
  DisarmDeadline();
  if (!finished) co_return false;
  lingering = false;
  co_return true;
}

asio::awaitable<bool> Connection::WriteAll(std::vector<asio::const_buffer> buffers) {
  // A deadline per write, not per answer: a client that keeps taking bytes may
  // take its time over a large answer, one that takes none is let go. Each
  // write gathers every buffer left, so that a small answer goes out whole.
  std::size_t next = 0;  // the first buffer not yet written out
  for (;;) {
    while (next < buffers.size() && buffers[next].size() == 0) ++next;
    if (next == buffers.size()) break;
    ArmDeadline(Clock::now() + server_.Options.WriteStallTimeout);
    auto [ec, sent] = co_await socket_.async_write_some(std::span(buffers).subspan(next), kAwaitTuple);
    if (ec || DeadlinePassed()) {
      DisarmDeadline();
      co_return false;
    }
    for (; sent > 0; ++next) {
      const std::size_t taken = std::min(sent, buffers[next].size());
      buffers[next] += taken;
      sent -= taken;
      if (buffers[next].size() > 0) break;
    }
  }
  DisarmDeadline();
  co_return true;
}

asio::awaitable<bool> Connection::Write(Response& response) {
  bhttp::response_serializer<bhttp::string_body> serializer(response);
  // The serializer's pieces (the head, then the body) go out one after another.
  while (!serializer.is_done()) {
    error_code ec;
    std::vector<asio::const_buffer> pieces;
    serializer.next(ec, [&pieces](error_code&, const auto& buffers) {
      for (asio::const_buffer buffer : beast::buffers_range_ref(buffers)) pieces.push_back(buffer);
    });
    const std::size_t size = asio::buffer_size(pieces);
    if (ec || !co_await WriteAll(std::move(pieces))) {
      clientGone_ = true;  // a client that went away is no failure of ours: nothing to log
      co_return false;
    }
    serializer.consume(size);
  }
  co_return true;
}

asio::awaitable<void> Connection::Close(bool lingering) {
  error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  if (lingering) {
    // Closing with unread input makes the kernel send a reset, which can destroy
    // our answer before the client reads it; read and drop for a moment instead.
    ArmDeadline(Clock::now() + kLingerTime);
    std::array<char, kFirstReadSize> sink;
    for (std::uint64_t dropped = 0; dropped < kMaxLingerBytes;) {
      const auto [ec, received] = co_await socket_.async_read_some(asio::buffer(sink), kAwaitTuple);
      if (ec || DeadlinePassed()) break;
      dropped += received;
    }
    DisarmDeadline();
  }
  CloseSocket();
}

void Connection::CloseSocket() {
  descriptor_ = -1;
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();  // its wait owns the connection: let it go now rather than at the deadline
}

void Connection::ArmDeadline(Clock::time_point when) {
  deadlinePassed_ = false;
  deadline_ = when;
  // A wait that ends no later than this deadline looks again when it ends, so
  // most requests, whose deadlines only move later, leave the timer alone.
  if (!timerWaiting_ || timer_.expiry() > when) StartTimer(when);
}

void Connection::DisarmDeadline() { deadline_ = Clock::time_point::max(); }

void Connection::StartTimer(Clock::time_point when) {
  timerWaiting_ = true;
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_at(when);  // ends an earlier wait with operation_aborted
  timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    if (generation != self->timerGeneration_) return;  // replaced by a wait for an earlier deadline
    self->timerWaiting_ = false;
    if (ec) return;  // the connection closed
    self->OnTimer();
  });
}

void Connection::OnTimer() {
  if (deadline_ == Clock::time_point::max()) return;  // disarmed: the next ArmDeadline starts the timer
  if (Clock::now() < deadline_) {
    StartTimer(deadline_);
    return;
  }
  deadlinePassed_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

bool Connection::ClientGone() const {
  if (clientGone_.load()) return true;
  // Asked rarely and from any thread: a look at the socket now costs less than
  // a wait kept on every request for a question hardly any handler asks.
  const int descriptor = descriptor_.load();
  if (descriptor < 0) return true;
  char probe;
  const auto peeked = ::recv(descriptor, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return false;  // the rest of the body or the next request: the client is still there
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  clientGone_ = true;  // end of stream or a reset
  return true;
}

}  // namespace furigana::http
