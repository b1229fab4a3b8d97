#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace furigana::http {

// Where one configured url asks the server to listen.
struct ListenAddress {
  enum class Scope {
    Loopback,     // "localhost": the IPv4 and the IPv6 loopback
    AnyAddress,   // "*", "+" or a host name: every interface, IPv6 and IPv4
    IpAddress,    // an IP literal: that address only
  };
  Scope Kind = Scope::Loopback;
  boost::asio::ip::address Ip;  // set for IpAddress
  std::uint16_t Port = 80;      // 0: any free port
};

// Parses "http://host[:port][/]". Throws std::invalid_argument for another scheme
// (https among them: the server speaks plain HTTP only), a path, or a bad port.
ListenAddress ParseListenUrl(std::string_view url);

// "http://127.0.0.1:5000", "http://[::1]:5000", "http://localhost:5000".
std::string FormatListenUrl(const ListenAddress& address, std::uint16_t port);

}  // namespace furigana::http
