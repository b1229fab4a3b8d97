/*
 * Tests ParseListenUrl and FormatListenUrl: which http URLs give a loopback, literal-IP or
 * any-address scope with which port, how each is shown once bound, and which URLs are refused with
 * invalid_argument.
 */
#include "service/http_listen_address.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace furigana::http {
namespace {

using Scope = ListenAddress::Scope;

// Localhost in any case, with or without a trailing slash, is Loopback, shown in lower case
// without the slash. Literal IPv4 and bracketed IPv6 are IpAddress, and "*", "+" or any other host
// name is AnyAddress, shown as [::]. A missing port gives 80, and port 0 stays 0.
TEST(ListenAddressTest, ParsesTheUsualUrls) {
  struct Case {
    std::string url;
    Scope kind;
    std::string ip;  // for IpAddress
    std::uint16_t port;
    std::string shown;  // as listed once bound, with the port given
  };
  const std::vector<Case> cases = {
      {"http://localhost:5000", Scope::Loopback, "", 5000, "http://localhost:5000"},
      {"HTTP://LocalHost:5000/", Scope::Loopback, "", 5000, "http://localhost:5000"},
      {"http://0.0.0.0:8080", Scope::IpAddress, "0.0.0.0", 8080, "http://0.0.0.0:8080"},
      {"http://127.0.0.1:0", Scope::IpAddress, "127.0.0.1", 0, "http://127.0.0.1:0"},
      {"http://[::1]:5001", Scope::IpAddress, "::1", 5001, "http://[::1]:5001"},
      {"http://*:80", Scope::AnyAddress, "", 80, "http://[::]:80"},
      {"http://+:81", Scope::AnyAddress, "", 81, "http://[::]:81"},
      {"http://example.com", Scope::AnyAddress, "", 80, "http://[::]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ListenAddress address = ParseListenUrl(c.url);
    EXPECT_EQ(address.Kind, c.kind);
    // The address is checked only for IpAddress, since the other cases give no literal to compare.
    if (c.kind == Scope::IpAddress) {
      EXPECT_EQ(address.Ip.to_string(), c.ip);
    }
    EXPECT_EQ(address.Port, c.port);
    // Formatting takes the port separately; passing the parsed port must reproduce the shown URL.
    EXPECT_EQ(FormatListenUrl(address, address.Port), c.shown);
  }
}

TEST(ListenAddressTest, RefusesWhatItCannotServe) {
  // Refused: https, no scheme, a path other than "/", a port above 65535, an empty or non-numeric
  // port, an unclosed or trailing-garbage bracket, and an empty host.
  for (const std::string url : {"https://localhost:5001", "localhost:5000", "http://localhost:5000/api",
                                "http://localhost:65536", "http://localhost:", "http://localhost:x", "http://[::1",
                                "http://[::1]x", "http://:5000"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(ParseListenUrl(url), std::invalid_argument);
  }
}

}  // namespace
}  // namespace furigana::http
