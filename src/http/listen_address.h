#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace furigana::http {

// A url the server cannot listen on, in the server's terms: the url, what is
// wrong with it, and what would do, ending with an example a user can copy
// ("http://host:port, for example http://localhost:5000"). what() is
//   "'<url>' <problem>. Expected <expected>."
// A program that took the url from a setting words it as that setting's error.
class ListenAddressError : public std::runtime_error {
 public:
  ListenAddressError(std::string_view url, std::string_view problem, std::string_view expected);

  const std::string& Url() const noexcept { return url_; }
  const std::string& Problem() const noexcept { return problem_; }
  const std::string& Expected() const noexcept { return expected_; }

 private:
  std::string url_;
  std::string problem_;
  std::string expected_;
};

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
  std::string Host;             // as written in the url, an IPv6 literal with its brackets
};

// Parses "http://host[:port][/]", one address to listen on. Throws
// ListenAddressError naming the url, what is wrong with it and a url that
// would do: for a missing or other scheme (https among them: the server
// speaks plain HTTP only), a path, a missing host, a bad port or a broken
// IPv6 literal.
ListenAddress ParseListenUrl(std::string_view url);

// The error for a url that parsed but could not be listened on (`error` from
// opening, binding or listening): the address in use by another program, a
// port that needs privileges, an IP address that the machine does not have,
// or, for anything else, the system's own words. Like ParseListenUrl's it
// names the url and ends with an example.
ListenAddressError ListenFailure(std::string_view url, const ListenAddress& address, boost::system::error_code error);

// "http://127.0.0.1:5000", "http://[::1]:5000", "http://localhost:5000".
std::string FormatListenUrl(const ListenAddress& address, std::uint16_t port);

}  // namespace furigana::http
