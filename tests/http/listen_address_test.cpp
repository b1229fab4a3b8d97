/*
 * Tests how listen URLs are read, printed back and explained when they fail. ParseListenUrl turns
 * a URL into a Scope, an IP address when the scope is IpAddress, and a port. FormatListenUrl
 * prints a parsed address with a given port. ListenAddressError carries a worded message and the
 * URL it is about. ListenFailure turns an error met while binding into a message that names the
 * cause and suggests an address to try instead.
 */
#include "http/listen_address.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <gtest/gtest.h>

namespace furigana::http {
namespace {

using Scope = ListenAddress::Scope;

TEST(ListenAddressTest, ParsesTheUsualUrls) {
  struct Case {
    std::string url;
    Scope kind;
    std::string ip;  // for IpAddress
    std::uint16_t port;
    std::string shown;  // as listed once bound, with the port given
  };
  // Scheme and host are matched without regard to case, and a trailing slash is accepted. A
  // missing port becomes 80. "*", "+" and any host name other than localhost all mean any address,
  // printed as [::], while localhost keeps its name.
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
    if (c.kind == Scope::IpAddress) {
      EXPECT_EQ(address.Ip.to_string(), c.ip);
    }
    EXPECT_EQ(address.Port, c.port);
    EXPECT_EQ(FormatListenUrl(address, address.Port), c.shown);
  }
}

TEST(ListenAddressTest, RefusesWhatItCannotServeSayingWhatWouldDo) {
  // Every message ends with one of these two examples, except the path error, which words its own.
  const std::string any = "Expected http://host:port, for example http://localhost:5000.";
  const std::string ipv6 = "Expected http://[address]:port, for example http://[::1]:5000.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"18343", "'18343' lacks the scheme http://. " + any},
      {"localhost:5000", "'localhost:5000' lacks the scheme http://. " + any},
      {"://localhost:5000", "'://localhost:5000' lacks the scheme http://. " + any},
      {"localhost:5000/http://x", "'localhost:5000/http://x' lacks the scheme http://. " + any},
      {"https://localhost:5001",
       "'https://localhost:5001' uses https, but the service serves plain http only. " + any},
      {"http://localhost:5000/api",
       "'http://localhost:5000/api' has a path, which an address to listen on cannot have. "
       "Expected http://host:port without a path, for example http://localhost:5000."},
      {"http://localhost:65536",
       "'http://localhost:65536' has a port that is not a number from 0 to 65535. " + any},
      {"http://localhost:", "'http://localhost:' has a port that is not a number from 0 to 65535. " + any},
      {"http://localhost:x", "'http://localhost:x' has a port that is not a number from 0 to 65535. " + any},
      {"http://:5000", "'http://:5000' has no host. " + any},
      {"http://[::1", "'http://[::1' lacks the ']' that closes its IPv6 address. " + ipv6},
      {"http://[::1]x", "'http://[::1]x' has text after its IPv6 address. " + ipv6},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    try {
      ParseListenUrl(url);
      // Reached only if ParseListenUrl returned normally. An exception of any type other than
      // ListenAddressError escapes the try and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const ListenAddressError& error) {
      EXPECT_EQ(std::string(error.what()), message);
      // Url returns the text exactly as given, so a caller can build its own message from the
      // parts.
      EXPECT_EQ(error.Url(), url);  // a program words its own error from the parts
    }
  }
}

TEST(ListenAddressTest, FailureToListenSaysWhyAndSuggestsAnAddress) {
  namespace errc = boost::system::errc;
  struct Case {
    std::string url;
    boost::system::error_code error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http://localhost:5000", boost::asio::error::address_in_use,
       "'http://localhost:5000' is in use by another program. "
       "Expected an address that no other program listens on, for example http://localhost:5001."},
      {"http://[::1]:65535", boost::asio::error::address_in_use,
       "'http://[::1]:65535' is in use by another program. "
       "Expected an address that no other program listens on, for example http://[::1]:65534."},
      {"http://*:8080", boost::asio::error::address_in_use,
       "'http://*:8080' is in use by another program. "
       "Expected an address that no other program listens on, for example http://*:8081."},
      {"http://0.0.0.0", boost::asio::error::access_denied,
       "'http://0.0.0.0' has a port below 1024, which only a privileged user may listen on. "
       "Expected a port from 1024 to 65535, for example http://0.0.0.0:5000."},
      {"http://10.9.9.9:5000", errc::make_error_code(errc::address_not_available),
       "'http://10.9.9.9:5000' names an IP address that this machine does not have. "
       "Expected an address of this machine, for example http://localhost:5000."},
      {"http://localhost:5000", boost::asio::error::access_denied,
       "'http://localhost:5000' cannot be listened on: Permission denied. "
       "Expected an address that this machine can listen on, for example http://localhost:5000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.error.message());
    // The URL goes in beside its parsed form so the message can quote exactly what the user wrote.
    EXPECT_EQ(std::string(ListenFailure(c.url, ParseListenUrl(c.url), c.error).what()), c.message);
  }
}

}  // namespace
}  // namespace furigana::http
