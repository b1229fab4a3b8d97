#include "http/connection.h"

#include <cstdio>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <spdlog/spdlog.h>

#include "http/diagnostic_page.h"
#include "http/framing.h"

namespace furigana::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::beast::iequals;
using boost::system::error_code;

constexpr std::size_t kFirstReadSize = 4096;  // the first bytes of a request, read while idle

std::string Hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// The headers that frame the answer, which the server writes itself.
bool IsServerFramingHeader(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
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
      // A head up to its limit, or a chunk line and a trailer up to theirs,
      // and what the read that found their end brought along.
      transport_(std::make_shared<Transport>(
          std::move(socket),
          server.Options.MaxRequestHeadersSize + RequestBody::kMaxChunkLine + 2 * Transport::kReadSize)),
      id_(NextConnectionId()),
      body_(*transport_, server.Options) {}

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

  Next next = co_await WaitForRequest();
  while (next == Next::KeepAlive) {
    inRequest_ = true;
    next = co_await ReadHead();
    if (next == Next::KeepAlive) next = co_await Serve();
    inRequest_ = false;
    if (next == Next::KeepAlive) next = co_await WaitForRequest();
  }
  co_await transport_->Close(next == Next::CloseAfterLingering);
}

void Connection::OnServerStopping() {
  asio::post(Executor(), [self = shared_from_this()] {
    // A busy connection finishes its request and then sees the server stopping.
    if (!self->idle_) return;
    self->transport_->Cancel();
  });
}

void Connection::Abort() {
  asio::post(Executor(), [self = shared_from_this()] { self->transport_->CloseSocket(); });
}

asio::awaitable<Connection::Next> Connection::WaitForRequest() {
  // A stopping server takes no further request, not even one already sent.
  if (server_.Stopping) co_return Next::Close;
  // The client sent its next request along with the last one.
  if (transport_->Buffer().size() > 0) co_return Next::KeepAlive;
  // Idle connections keep no large buffer.
  if (transport_->Buffer().capacity() > kFirstReadSize) transport_->Buffer().shrink_to_fit();
  const auto& options = server_.Options;
  idle_ = true;
  transport_->ArmDeadline(Transport::Clock::now() +
                          (requestCount_ == 0 ? options.RequestHeadersTimeout : options.KeepAliveTimeout));
  const Transport::ReadResult read = co_await transport_->ReadMore(kFirstReadSize);
  transport_->DisarmDeadline();
  idle_ = false;
  // Bytes that came are a request, even when the deadline passed as they came.
  // None: the client closed, the time ran out or the server is stopping.
  co_return read.Bytes > 0 ? Next::KeepAlive : Next::Close;
}

asio::awaitable<Connection::Next> Connection::ReadHead() {
  parser_.emplace();
  parser_->header_limit(server_.Options.MaxRequestHeadersSize);
  parser_->body_limit(boost::none);  // the body's limit is RequestBody's, which answers it with 413

  transport_->ArmDeadline(Transport::Clock::now() + server_.Options.RequestHeadersTimeout);
  beast::flat_buffer& buffer = transport_->Buffer();
  error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser_->put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser_->is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) break;
      ec = {};
    }
    if (ec = (co_await transport_->ReadMore()).Error; ec) break;
  }
  transport_->DisarmDeadline();

  if (!ec) {
    const auto refusal = CheckRequestHead(parser_->get(), parser_->chunked());
    if (!refusal) co_return Next::KeepAlive;
    co_return co_await Refuse(static_cast<bhttp::status>(refusal->Status), refusal->Reason);
  }
  if (ec == asio::error::timed_out) {
    co_return co_await Refuse(bhttp::status::request_timeout, ec.message());
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    co_return co_await Refuse(bhttp::status::request_header_fields_too_large, ec.message());
  }
  if (ec.category() == ParserErrorCategory()) co_return co_await Refuse(bhttp::status::bad_request, ec.message());
  // The connection broke: there is nobody to answer.
  co_return Next::Close;
}

asio::awaitable<Connection::Next> Connection::Refuse(bhttp::status status, std::string_view reason) {
  if (server_.Logger() && server_.Logger()->should_log(spdlog::level::debug)) {
    server_.Logger()->debug("Connection id \"{}\" bad request data: \"{}\" ({})", id_, reason,
                            static_cast<unsigned>(status));
  }
  Response response{status, 11};
  response.keep_alive(false);
  response.prepare_payload();
  co_await Write(response);
  // The stream can no longer be trusted to hold requests; what the client
  // still sends is read and dropped so that it sees the refusal.
  co_return Next::CloseAfterLingering;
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
  request.ContentType = request.Header("Content-Type");
  if (request.ContentType) request.ContentMediaType = ParseMediaType(*request.ContentType);
  return request;
}

bool Connection::ExpectsContinue() const {
  const auto& message = parser_->get();
  return message.version() >= 11 && !parser_->is_done() && iequals(message[bhttp::field::expect], "100-continue");
}

asio::awaitable<Connection::Next> Connection::Serve() {
  HttpContext context(DescribeRequest(), body_, *server_.Workers);
  body_.Begin(*parser_, ExpectsContinue());
  const HttpRequest& request = context.Request();
  const RouteMatch match = server_.Routes.Match(request);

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
  // Nobody waits for an answer: the connection closes, with whatever of the body is left.
  if (!failure && context.Abandoned()) co_return Next::Close;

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
  const bool refusedWithBodyLeft = response.result_int() >= 400 && !body_.Complete();
  const Next next = co_await FinishBody(parser_->keep_alive() && !server_.Stopping && !refusedWithBodyLeft);
  response.keep_alive(next == Next::KeepAlive);
  // An answer that cannot be written leaves nothing to keep the connection for.
  if (!co_await Write(response)) co_return next == Next::KeepAlive ? Next::Close : next;
  co_return next;
}

asio::awaitable<Connection::Next> Connection::FinishBody(bool keepAlive) {
  if (body_.Complete()) co_return keepAlive ? Next::KeepAlive : Next::Close;
  // The rest of the body is still on its way: the connection can carry another
  // request only once it has been read, and closes otherwise, after lingering
  // so that the client still takes the answer.
  if (!keepAlive) co_return Next::CloseAfterLingering;
  co_return co_await body_.Drain() ? Next::KeepAlive : Next::CloseAfterLingering;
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
  const FailureDescription description = DescribeFailure(failure);
  if (server_.Logger()) {
    server_.Logger()->error(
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

asio::awaitable<bool> Connection::Write(Response& response) {
  bhttp::response_serializer<bhttp::string_body> serializer(response);
  // The serializer's pieces (the head, then the body) go out one after another.
  while (!serializer.is_done()) {
    error_code ec;
    std::vector<asio::const_buffer> pieces;
    serializer.next(ec, [&pieces](error_code&, const auto& buffers) {
      for (asio::const_buffer buffer : beast::buffers_range_ref(buffers)) pieces.push_back(buffer);
    });
    // A body the serializer cannot write: nothing more can be sent.
    if (ec) co_return false;
    const std::size_t size = asio::buffer_size(pieces);
    // The client went away or stopped taking bytes, which is no failure of ours: nothing to log.
    if (!co_await transport_->WriteAll(std::move(pieces), server_.Options.WriteStallTimeout)) co_return false;
    serializer.consume(size);
  }
  co_return true;
}

}  // namespace furigana::http
