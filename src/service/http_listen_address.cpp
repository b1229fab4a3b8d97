#include "service/http_listen_address.h"

#include <charconv>
#include <optional>
#include <stdexcept>

#include "service/http_media_type.h"

namespace furigana::http {
namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::uint16_t kDefaultPort = 80;

[[noreturn]] void Refuse(std::string_view url, std::string_view why) {
  throw std::invalid_argument("Cannot listen on '" + std::string(url) + "': " + std::string(why));
}

// from_chars must consume every digit: "", "80x", "-1" and "70000" are refused, while "0" passes.
std::uint16_t ParsePort(std::string_view url, std::string_view digits) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    Refuse(url, "the port is not a number from 0 to 65535.");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ListenAddress ParseListenUrl(std::string_view url) {
  if (url.size() < kScheme.size() || !EqualsIgnoringCase(url.substr(0, kScheme.size()), kScheme)) {
    Refuse(url, "only plain http urls are served.");
  }
  std::string_view authority = url.substr(kScheme.size());
  if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != authority.size()) Refuse(url, "a path cannot be listened on.");
    authority = authority.substr(0, slash);
  }

  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) Refuse(url, "the IPv6 address lacks its ']'.");
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') Refuse(url, "unexpected text after the IPv6 address.");
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) Refuse(url, "the host is missing.");

  ListenAddress address;
  address.Port = port ? ParsePort(url, *port) : kDefaultPort;
  boost::system::error_code notAnAddress;
  // The result is used only when the host is not "localhost"; "*", "+" and host names fail to
  // parse and fall through to AnyAddress.
  const auto ip = boost::asio::ip::make_address(std::string(host), notAnAddress);
  if (EqualsIgnoringCase(host, "localhost")) {
    address.Kind = ListenAddress::Scope::Loopback;
  } else if (!notAnAddress) {
    address.Kind = ListenAddress::Scope::IpAddress;
    address.Ip = ip;
  } else {
    address.Kind = ListenAddress::Scope::AnyAddress;
  }
  return address;
}

// The port is a separate argument, so the caller chooses which port to show rather than
// address.Port; AnyAddress is written as "[::]".
std::string FormatListenUrl(const ListenAddress& address, std::uint16_t port) {
  std::string host;
  switch (address.Kind) {
    case ListenAddress::Scope::Loopback: host = "localhost"; break;
    case ListenAddress::Scope::AnyAddress: host = "[::]"; break;
    case ListenAddress::Scope::IpAddress:
      host = address.Ip.is_v6() ? "[" + address.Ip.to_string() + "]" : address.Ip.to_string();
      break;
  }
  return std::string(kScheme) + host + ":" + std::to_string(port);
}

}  // namespace furigana::http
