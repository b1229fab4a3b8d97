/*
 * Turns a configured listen url into a ListenAddress and words the errors about it. ParseListenUrl
 * checks the scheme and allows one trailing slash. It then splits off a bracketed IPv6 literal, or
 * the text after the last colon, as the port, and sorts the host into loopback, IP literal or any
 * address. ListenFailure turns an error from opening, binding or listening into a
 * ListenAddressError ending with a url to copy. FormatListenUrl writes the address in the form the
 * server reports it. Every parse error goes through Refuse, which throws, so parsing stops at the
 * first problem.
 */
#include "http/listen_address.h"

#include <charconv>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/system/errc.hpp>

#include "http/syntax.h"

namespace furigana::http {
namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kSchemeEnd = "://";
constexpr std::uint16_t kDefaultPort = 80;
constexpr std::uint16_t kExamplePort = 5000;  // the port of the examples in the messages
constexpr std::uint16_t kFirstUnprivilegedPort = 1024;

constexpr std::string_view kExpectedUrl = "http://host:port, for example http://localhost:5000";
constexpr std::string_view kExpectedIpv6Url = "http://[address]:port, for example http://[::1]:5000";

[[noreturn]] void Refuse(std::string_view url, std::string_view problem, std::string_view expected = kExpectedUrl) {
  throw ListenAddressError(url, problem, expected);
}

// from_chars reads only leading digits, so also requiring `end` to reach the end refuses "80x". An
// empty string is refused too. A number too big for unsigned sets `error`, and anything over 65535
// is caught by the last test. "0" passes.
std::uint16_t ParsePort(std::string_view url, std::string_view digits) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    Refuse(url, "has a port that is not a number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

// The host goes in as given, so a caller with an IPv6 literal passes it with its brackets, as
// ListenAddress::Host keeps them.
std::string ExampleUrl(std::string_view host, std::uint16_t port) {
  return std::string(kScheme) + std::string(host) + ":" + std::to_string(port);
}

}  // namespace

// what() is built once from the three parts, which are also kept apart for a caller that words the
// error in its own terms.
ListenAddressError::ListenAddressError(std::string_view url, std::string_view problem, std::string_view expected)
    : std::runtime_error("'" + std::string(url) + "' " + std::string(problem) + ". Expected " +
                         std::string(expected) + "."),
      url_(url),
      problem_(problem),
      expected_(expected) {}

ListenAddress ParseListenUrl(std::string_view url) {
  // "18343" and "localhost:18343" are the usual slips: an address without its scheme.
  const std::size_t schemeEnd = url.find(kSchemeEnd);
  if (schemeEnd == std::string_view::npos || !IsSchemeName(url.substr(0, schemeEnd))) {
    Refuse(url, "lacks the scheme http://");
  }
  const std::string_view scheme = url.substr(0, schemeEnd);
  if (!boost::beast::iequals(scheme, kScheme.substr(0, kScheme.size() - kSchemeEnd.size()))) {
    Refuse(url, "uses " + std::string(scheme) + ", but the service serves plain http only");
  }
  // The scheme matched "http", so kScheme.size() skips exactly the scheme and its "://".
  std::string_view authority = url.substr(kScheme.size());
  if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != authority.size()) {
      Refuse(url, "has a path, which an address to listen on cannot have",
             "http://host:port without a path, for example http://localhost:5000");
    }
    authority = authority.substr(0, slash);
  }

  std::string_view host = authority;
  std::string_view written = authority;
  std::optional<std::string_view> port;
  // "[::1]:5000" gives close 4, host "::1", written "[::1]", rest ":5000" and port "5000". "[::1]"
  // leaves no port, so 80 follows. "[::1]:" gives an empty port, which ParsePort refuses.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) Refuse(url, "lacks the ']' that closes its IPv6 address", kExpectedIpv6Url);
    host = authority.substr(1, close - 1);
    written = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') Refuse(url, "has text after its IPv6 address", kExpectedIpv6Url);
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    written = host;
    port = authority.substr(colon + 1);
  }
  if (host.empty()) Refuse(url, "has no host");

  ListenAddress address;
  address.Port = port ? ParsePort(url, *port) : kDefaultPort;
  address.Host = std::string(written);
  boost::system::error_code notAnAddress;
  const auto ip = boost::asio::ip::make_address(std::string(host), notAnAddress);
  // "localhost" in any case is checked first. Any other text that make_address cannot read, a host
  // name or "*" among them, listens on every address.
  if (boost::beast::iequals(host, "localhost")) {
    address.Kind = ListenAddress::Scope::Loopback;
  } else if (!notAnAddress) {
    address.Kind = ListenAddress::Scope::IpAddress;
    address.Ip = ip;
  } else {
    address.Kind = ListenAddress::Scope::AnyAddress;
  }
  return address;
}

ListenAddressError ListenFailure(std::string_view url, const ListenAddress& address, boost::system::error_code error) {
  namespace errors = boost::asio::error;
  if (error == errors::address_in_use) {
    // The next port up is as good a suggestion as any; the last port suggests the one below.
    const std::uint16_t other = address.Port == 65535 ? 65534 : static_cast<std::uint16_t>(address.Port + 1);
    return ListenAddressError(url, "is in use by another program",
                              "an address that no other program listens on, for example " +
                                  ExampleUrl(address.Host, other));
  }
  // Access denied on port 1024 or above is not put down to privileges and falls through to the
  // system's message.
  if (error == errors::access_denied && address.Port < kFirstUnprivilegedPort) {
    return ListenAddressError(url, "has a port below 1024, which only a privileged user may listen on",
                              "a port from 1024 to 65535, for example " + ExampleUrl(address.Host, kExamplePort));
  }
  if (error == boost::system::errc::address_not_available) {
    return ListenAddressError(url, "names an IP address that this machine does not have",
                              "an address of this machine, for example " + ExampleUrl("localhost", address.Port));
  }
  return ListenAddressError(url, "cannot be listened on: " + error.message(),
                            "an address that this machine can listen on, for example " +
                                ExampleUrl("localhost", kExamplePort));
}

// The port comes separately because Port may be 0, and the port actually bound is known only after
// binding. Every AnyAddress host, a name included, is written as "[::]".
std::string FormatListenUrl(const ListenAddress& address, std::uint16_t port) {
  std::string host;
  switch (address.Kind) {
    case ListenAddress::Scope::Loopback: host = "localhost"; break;
    case ListenAddress::Scope::AnyAddress: host = "[::]"; break;
    case ListenAddress::Scope::IpAddress:
      host = address.Ip.is_v6() ? "[" + address.Ip.to_string() + "]" : address.Ip.to_string();
      break;
  }
  return ExampleUrl(host, port);
}

}  // namespace furigana::http
