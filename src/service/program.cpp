#include "service/program.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "analysis/dictionary_folder.h"
#include "http/listen_address.h"
#include "http/server.h"
#include "platform/allocator.h"
#include "service/configuration.h"
#include "service/core.h"
#include "service/endpoint.h"
#include "service/index_page.h"
#include "service/logging.h"
#include "service/setting_error.h"

extern char** environ;

namespace furigana {
namespace {

// The signals that stop the host in order; a hang-up keeps its default.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

void LogInformation(spdlog::logger& logger, const std::string& message) {
  LogEvent(logger, spdlog::level::info, {}, message);
}

// A text of this many UTF-16 code units (about 256 KiB) is split into enough
// lines and converted pieces, all small blocks spread over the arenas of the
// request's and the converter's threads, that the holes left after they are
// freed pin megabytes of resident memory. Returning them takes far less time
// than converting such a text.
constexpr std::size_t kLargeTextCodeUnits = 128 * 1024;

bool IsLargeText(const Input& input) { return input.Text && input.Text->size() >= kLargeTextCodeUnits; }

}  // namespace

boost::asio::awaitable<void> ServeIndexPage(http::HttpContext& context) {
  // The page declares its own character set.
  context.SetHeader("Content-Type", "text/html");
  context.Body() = IndexPage();
  co_return;
}

int Main(int argc, char** argv) {
  // The command line is no source of settings.
  (void)argc;
  (void)argv;

  ConfigureAllocator();

  // A console whose reader went away must not end the service at its next
  // log line; the write fails and the service goes on.
  signal(SIGPIPE, SIG_IGN);

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals reach only the sigwait below.
  sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    std::filesystem::path contentRoot = ContentRoot();
    Configuration configuration = Configuration::Load(contentRoot, environ);
    LoggerFactory loggers(configuration);
    auto lifetime = loggers.CreateLogger(std::string(kHostingLifetimeCategory));

    http::ServerOptions serverOptions;
    serverOptions.Urls = configuration.Urls();
    serverOptions.Development = configuration.IsDevelopment();
    serverOptions.Logger = loggers.CreateLogger(std::string(kServerCategory));
    if (const auto timeout = configuration.ShutdownTimeout()) serverOptions.ShutdownTimeout = *timeout;
    Core::UseLogger(loggers.CreateLogger(std::string(kCoreCategory)));
    UseDictionaryLogger(loggers.CreateLogger(std::string(kDictionaryCategory)));
    http::HttpServer server(std::move(serverOptions));

    JsonOptions json;
    ConfigureJsonOptions(json);
    ServiceProvider services{&loggers, &json, [](const std::type_info&) { return false; }};

    server.Map("GET", "/", &ServeIndexPage);
    EndpointRouteBuilder routes(services);
    GeneratedRouteBuilderExtensionsCore::MapPost0(routes, "convert", [](const Input& i) {
      // After a large text the free pages its conversion left go back to the system.
      if (!IsLargeText(i)) return HandleConvert(i);
      const FreePagesReturn release;
      return HandleConvert(i);
    });
    routes.Build(server, configuration.IsDevelopment());

    // The server logs "Now listening on: {address}" for each address it binds.
    try {
      server.Start();
    } catch (const http::ListenAddressError& error) {
      // The server names the url; the user wrote it as a setting.
      throw SettingError(Configuration::kUrlsKey, error.Url(), error.Problem(), error.Expected());
    }
    LogInformation(*lifetime, "Application started. Press Ctrl+C to shut down.");
    LogInformation(*lifetime, "Hosting environment: " + configuration.EnvironmentName());
    LogInformation(*lifetime, "Content root path: " + contentRoot.string());

    int signal = 0;
    sigwait(&stopSignals, &signal);
    LogInformation(*lifetime, "Application is shutting down...");
    server.Stop();
    if (server.AbandonedRequests() > 0) {
      // A conversion cannot be stopped mid-line, and the server's destructor
      // would wait for it: the logs are written, nothing else needs an orderly
      // end, so the process ends here.
      lifetime->flush();  // every logger writes to the one console sink
      std::fflush(nullptr);
      std::_Exit(0);
    }
    server.Wait();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "Unhandled Exception: " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace furigana
