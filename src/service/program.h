#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/context.h"

namespace furigana {

// The handler of GET "/": the page, as text/html with its exact length.
boost::asio::awaitable<void> ServeIndexPage(http::HttpContext& context);

// The program: builds the host, maps "/" and "/convert", serves until an
// interrupt, quit or terminate signal, then stops in order. Returns the exit code.
int Main(int argc, char** argv);

}  // namespace furigana
