#include "http/server.h"

#include <algorithm>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "http/connection.h"
#include "http/failure_throttle.h"
#include "http/listen_address.h"
#include "platform/usable_cores.h"

namespace furigana::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);  // after running out of file descriptors
constexpr auto kAcceptFailureLogInterval = std::chrono::minutes(1);  // at most one line about them per interval
constexpr auto kAbortGrace = std::chrono::seconds(2);            // for aborted connections to unwind

std::size_t ThreadCount(std::size_t requested) { return requested != 0 ? requested : UsableCores(); }

// An io_context that can drop its pending handlers on request. Every
// connection lives on one context, but the handlers a context holds can own
// objects of another (an accepted socket waits in the acceptor's context, for
// example); all contexts drop their handlers before any of them is destroyed.
class IoContext : public asio::io_context {
 public:
  // One thread runs each context: Asio can skip some locking. The timer opens
  // the context's reactor (its epoll and event descriptors) now: opened with the
  // first connection it would fail when a flood has used up the descriptors.
  IoContext() : asio::io_context(1) { asio::steady_timer opensReactor(*this); }
  void DropPendingHandlers() { shutdown(); }
};

bool IsOutOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(ServerOptions options);
  ~Impl();

  void Map(std::string method, std::string pattern, RequestDelegate handler, std::vector<std::string> accepted);
  void Start();
  std::vector<std::string> ListeningAddresses() const;
  void Stop();
  void Wait();
  std::size_t AbandonedRequests() const { return abandoned_; }

 private:
  enum class State { Created, Running, Stopping, Stopped };

  void Bind(const std::string& url);
  void Listen(const tcp::endpoint& endpoint, bool dualStack, error_code& ec);
  asio::awaitable<void> Accept(tcp::acceptor& acceptor);
  void LogAcceptFailures(std::uint64_t count, const error_code& ec);
  // True when every connection has ended, false when some still wait for work on a worker thread.
  bool DrainConnections();
  std::vector<std::shared_ptr<Connection>> LiveConnections();
  asio::io_context::executor_type NextConnectionExecutor();
  bool RunningOnAnIoThread() const;

  // Destroyed last: connections destroyed with the io_contexts or the worker pool still use it.
  ServerShared shared_;
  // One io_context per I/O thread, each connection on one of them: a context
  // shared by all threads made its locks the bottleneck at a few cores.
  std::vector<std::unique_ptr<IoContext>> contexts_;
  std::atomic<std::size_t> nextContext_{0};
  // Destroyed before the io_contexts: work still queued holds suspended handlers whose sockets belong to them.
  std::optional<asio::thread_pool> workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::string> addresses_;
  std::vector<std::thread> ioThreads_;
  std::atomic<std::size_t> abandoned_{0};
  // Shared by the acceptors, which may run on different threads.
  std::mutex acceptFailuresMutex_;
  FailureThrottle acceptFailures_{kAcceptFailureLogInterval};

  mutable std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  State state_ = State::Created;
};

HttpServer::Impl::Impl(ServerOptions options) {
  for (std::size_t i = ThreadCount(options.IoThreads); i > 0; --i) contexts_.push_back(std::make_unique<IoContext>());
  workers_.emplace(ThreadCount(options.WorkerThreads));
  shared_.Options = std::move(options);
  shared_.Workers = workers_->get_executor();
}

HttpServer::Impl::~Impl() {
  Stop();
  // After an abandoning Stop the threads are left to end here: a handler that
  // runs on one may refer to the state below.
  for (auto& thread : ioThreads_) {
    if (thread.joinable()) thread.join();
  }
  acceptors_.clear();
  workers_.reset();
  for (auto& context : contexts_) context->DropPendingHandlers();
}

asio::io_context::executor_type HttpServer::Impl::NextConnectionExecutor() {
  return contexts_[nextContext_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

bool HttpServer::Impl::RunningOnAnIoThread() const {
  return std::any_of(contexts_.begin(), contexts_.end(),
                     [](const auto& context) { return context->get_executor().running_in_this_thread(); });
}

void HttpServer::Impl::Map(std::string method, std::string pattern, RequestDelegate handler,
                           std::vector<std::string> accepted) {
  std::lock_guard lock(stateMutex_);
  if (state_ != State::Created) throw std::logic_error("Routes are mapped before the server starts.");
  shared_.Routes.Add(std::move(method), pattern, std::move(handler), accepted);
}

void HttpServer::Impl::Start() {
  {
    std::lock_guard lock(stateMutex_);
    if (state_ != State::Created) throw std::logic_error("The server has already been started.");
    state_ = State::Running;
  }
  try {
    for (const std::string& url : shared_.Options.Urls) Bind(url);
  } catch (...) {
    acceptors_.clear();
    addresses_.clear();
    std::lock_guard lock(stateMutex_);
    state_ = State::Created;
    throw;
  }

  for (auto& context : contexts_) work_.push_back(asio::make_work_guard(*context));
  for (auto& acceptor : acceptors_) {
    asio::co_spawn(acceptor->get_executor(), Accept(*acceptor), asio::detached);
  }
  for (auto& context : contexts_) {
    ioThreads_.emplace_back([this, &context = *context] {
      for (;;) {
        try {
          context.run();
          return;  // the context was stopped: the server is stopping
        } catch (const std::exception& e) {
          if (shared_.Logger()) shared_.Logger()->error("An I/O thread caught an unexpected exception: {}", e.what());
        }
      }
    });
  }
  if (shared_.Logger()) {
    for (const std::string& address : addresses_) shared_.Logger()->info("Now listening on: {}", address);
  }
}

void HttpServer::Impl::Bind(const std::string& url) {
  const ListenAddress address = ParseListenUrl(url);
  error_code ec;
  std::uint16_t port = address.Port;
  switch (address.Kind) {
    case ListenAddress::Scope::IpAddress:
      Listen(tcp::endpoint(address.Ip, port), false, ec);
      break;
    case ListenAddress::Scope::Loopback:
      // IPv4 decides the port; the IPv6 loopback joins on the same port when the machine has one.
      Listen(tcp::endpoint(asio::ip::address_v4::loopback(), port), false, ec);
      if (!ec) {
        port = acceptors_.back()->local_endpoint().port();
        error_code ipv6;
        Listen(tcp::endpoint(asio::ip::address_v6::loopback(), port), false, ipv6);
        if (ipv6 && shared_.Logger()) {
          shared_.Logger()->warn("Unable to bind to {} on the IPv6 loopback interface: {}", url, ipv6.message());
        }
      }
      break;
    case ListenAddress::Scope::AnyAddress:
      Listen(tcp::endpoint(asio::ip::address_v6::any(), port), true, ec);
      if (ec == asio::error::address_family_not_supported) {
        ec.clear();
        Listen(tcp::endpoint(asio::ip::address_v4::any(), port), false, ec);
      }
      break;
  }
  if (ec) throw ListenFailure(url, address, ec);
  addresses_.push_back(FormatListenUrl(address, acceptors_.back()->local_endpoint().port()));
}

void HttpServer::Impl::Listen(const tcp::endpoint& endpoint, bool dualStack, error_code& ec) {
  auto acceptor = std::make_unique<tcp::acceptor>(NextConnectionExecutor());
  acceptor->open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(!dualStack), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;  // the caller says what went wrong, and may try another address family
  acceptors_.push_back(std::move(acceptor));
}

asio::awaitable<void> HttpServer::Impl::Accept(tcp::acceptor& acceptor) {
  asio::steady_timer backOff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(NextConnectionExecutor(), asio::as_tuple(asio::use_awaitable));
    // Stop closed the acceptor: no further connections.
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Any other failure concerns the one connection that was not accepted.
      if (IsOutOfResources(ec)) {
        // The pending connection stays in the backlog; try again once some descriptors are free.
        std::uint64_t count;
        {
          std::lock_guard lock(acceptFailuresMutex_);
          count = acceptFailures_.Failed(FailureThrottle::Clock::now());
        }
        LogAcceptFailures(count, ec);
        backOff.expires_after(kAcceptBackOff);
        co_await backOff.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    {
      std::lock_guard lock(acceptFailuresMutex_);
      if (const std::uint64_t count = acceptFailures_.Due(FailureThrottle::Clock::now())) {
        LogAcceptFailures(count, ec);
      }
    }
    // A connection accepted while stopping is not served: the socket closes as it goes out of scope.
    if (shared_.Stopping) continue;
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(shared_, std::move(socket));
    auto executor = connection->Executor();
    // The completion handler owns the connection until its coroutine has
    // started and taken a reference of its own on the connection's thread.
    asio::co_spawn(executor, connection->Run(), [connection, logger = shared_.Logger()](std::exception_ptr failure) {
      if (!failure || !logger) return;  // the connection ended as it should, or there is nowhere to say otherwise
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        logger->error("A connection failed unexpectedly: {}", e.what());
      } catch (...) {
        logger->error("A connection failed unexpectedly.");
      }
    });
  }
}

void HttpServer::Impl::LogAcceptFailures(std::uint64_t count, const error_code& ec) {
  if (count == 0 || !shared_.Logger()) return;  // nothing is due, or there is nowhere to log
  if (count == 1 && ec) {
    shared_.Logger()->warn("Accepting a connection failed: {}", ec.message());
  } else if (ec) {
    shared_.Logger()->warn("Accepting a connection failed {} times since the last report, last: {}", count,
                           ec.message());
  } else {
    shared_.Logger()->warn("Accepting a connection failed {} times since the last report; accepting again.", count);
  }
}

std::vector<std::string> HttpServer::Impl::ListeningAddresses() const {
  std::lock_guard lock(stateMutex_);
  return addresses_;
}

std::vector<std::shared_ptr<Connection>> HttpServer::Impl::LiveConnections() {
  std::vector<std::shared_ptr<Connection>> live;
  std::lock_guard lock(shared_.Mutex);
  for (const auto& [key, connection] : shared_.Live) {
    if (auto alive = connection.lock()) live.push_back(std::move(alive));
  }
  return live;
}

bool HttpServer::Impl::DrainConnections() {
  for (const auto& connection : LiveConnections()) connection->OnServerStopping();
  const auto drained = [this] { return shared_.Live.empty(); };
  std::unique_lock lock(shared_.Mutex);
  if (shared_.Drained.wait_for(lock, shared_.Options.ShutdownTimeout, drained)) return true;
  lock.unlock();
  const auto live = LiveConnections();
  abandoned_ = static_cast<std::size_t>(
      std::count_if(live.begin(), live.end(), [](const auto& connection) { return connection->InRequest(); }));
  if (abandoned_ > 0 && shared_.Logger()) {
    const auto timeout = std::chrono::duration<double>(shared_.Options.ShutdownTimeout).count();
    shared_.Logger()->warn("{} request{} still in flight after the shutdown timeout of {} s {} abandoned.",
                           abandoned_.load(), abandoned_ == 1 ? "" : "s", timeout, abandoned_ == 1 ? "is" : "are");
  }
  for (const auto& connection : live) connection->Abort();
  lock.lock();
  // A connection whose handler waits for a worker ends only when that work does.
  return shared_.Drained.wait_for(lock, kAbortGrace, drained);
}

void HttpServer::Impl::Stop() {
  {
    std::unique_lock lock(stateMutex_);
    if (state_ == State::Created) {
      // Never started: nothing runs that would need stopping.
      state_ = State::Stopped;
      stateChanged_.notify_all();
      return;
    }
    if (state_ != State::Running) {
      // Another call is stopping the server, or has: this one returns when it is stopped.
      stateChanged_.wait(lock, [this] { return state_ == State::Stopped; });
      return;
    }
    if (RunningOnAnIoThread()) {
      throw std::logic_error("The server cannot be stopped from one of its own I/O threads.");
    }
    state_ = State::Stopping;
  }

  shared_.Stopping = true;
  for (auto& acceptor : acceptors_) {
    asio::post(acceptor->get_executor(), [&acceptor] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
  const bool ended = DrainConnections();

  work_.clear();
  for (auto& context : contexts_) context->stop();
  // Work still queued is dropped; work running finishes, as it may refer to its handler's state.
  workers_->stop();
  if (ended) {
    for (auto& thread : ioThreads_) thread.join();
    workers_->join();
  }

  std::lock_guard lock(stateMutex_);
  state_ = State::Stopped;
  stateChanged_.notify_all();
}

void HttpServer::Impl::Wait() {
  std::unique_lock lock(stateMutex_);
  stateChanged_.wait(lock, [this] { return state_ == State::Stopped; });
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpServer::~HttpServer() = default;

void HttpServer::Map(std::string method, std::string pattern, RequestDelegate handler,
                     std::vector<std::string> acceptedContentTypes) {
  impl_->Map(std::move(method), std::move(pattern), std::move(handler), std::move(acceptedContentTypes));
}
void HttpServer::Start() { impl_->Start(); }
std::vector<std::string> HttpServer::ListeningAddresses() const { return impl_->ListeningAddresses(); }
void HttpServer::Stop() { impl_->Stop(); }
void HttpServer::Wait() { impl_->Wait(); }
std::size_t HttpServer::AbandonedRequests() const { return impl_->AbandonedRequests(); }

}  // namespace furigana::http
