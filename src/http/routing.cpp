/*
 * Maps requests to handlers by method and a normalized path, with an optional content-type gate.
 * Add normalizes the pattern with RoutePathKey, refuses a duplicate method and path, and parses
 * the accepted media types once. Match normalizes the request path the same way and scans routes
 * in the order added. It returns the first route with the request's method, or collects the path's
 * other methods for MethodNotAllowed.
 */
#include "http/routing.h"

#include <algorithm>
#include <stdexcept>

#include "platform/text.h"

namespace furigana::http {
namespace {

bool GatePasses(const Route& route, const HttpRequest& request) {
  // A route without accepted types lets every request through.
  if (route.AcceptedContentTypes.empty()) return true;
  // Without a Content-Type the handler decides; the gate only refuses a type it can see.
  if (!request.ContentType || request.ContentType->empty()) return true;
  // A Content-Type that is present but gave no parsed media type is refused.
  if (!request.ContentMediaType) return false;
  return std::any_of(route.AcceptedContentTypes.begin(), route.AcceptedContentTypes.end(),
                     [&](const MediaType& accepted) { return MediaTypeWithin(*request.ContentMediaType, accepted); });
}

}  // namespace

std::string RoutePathKey(std::string_view path) {
  std::string key = ToLowerAscii(path);
  // Lower case makes matching case-insensitive. "" gives "/", "Convert/" gives "/convert", and "/"
  // stays "/" because size > 1 keeps the only slash.
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::string_view PathOfTarget(std::string_view target) {
  constexpr std::string_view kSchemeSeparator = "://";
  if (!target.empty() && target.front() != '/') {
    const std::size_t scheme = target.find(kSchemeSeparator);
    if (scheme != std::string_view::npos) {
      const std::size_t pathStart = target.find_first_of("/?", scheme + kSchemeSeparator.size());
      if (pathStart == std::string_view::npos || target[pathStart] == '?') return "/";
      target.remove_prefix(pathStart);
    }
  }
  return target.substr(0, target.find('?'));
}

void RouteTable::Add(std::string method, std::string_view pattern, RequestDelegate handler,
                     const std::vector<std::string>& acceptedContentTypes) {
  // Methods are compared exactly, with case, here and in Match.
  Route route{std::move(method), RoutePathKey(pattern), std::move(handler), {}};
  for (const Route& existing : routes_) {
    if (existing.Method == route.Method && existing.PathKey == route.PathKey) {
      throw std::invalid_argument("The route " + route.Method + " " + route.PathKey + " is mapped twice.");
    }
  }
  for (const std::string& accepted : acceptedContentTypes) {
    auto media = ParseMediaType(accepted);
    if (!media) throw std::invalid_argument("'" + accepted + "' is not a media type.");
    route.AcceptedContentTypes.push_back(std::move(*media));
  }
  routes_.push_back(std::move(route));
}

RouteMatch RouteTable::Match(const HttpRequest& request) const {
  // A path that ends in two slashes keeps one after RoutePathKey and so matches nothing.
  const std::string key = RoutePathKey(request.Path);
  RouteMatch match;
  for (const Route& route : routes_) {
    if (route.PathKey != key) continue;
    if (route.Method == request.Method) {
      match.Matched = &route;
      // A method match returns at once and overrides MethodNotAllowed set by earlier routes of the
      // path. The gate decides between Found and UnsupportedMediaType.
      match.Outcome = GatePasses(route, request) ? RouteOutcome::Found : RouteOutcome::UnsupportedMediaType;
      return match;
    }
    match.Outcome = RouteOutcome::MethodNotAllowed;
    // Allow lists methods in the order they were added: GET then POST gives "GET, POST" for a PUT.
    match.Allow += (match.Allow.empty() ? "" : ", ") + route.Method;
  }
  // NotFound stays only when no route has the path.
  return match;
}

}  // namespace furigana::http
