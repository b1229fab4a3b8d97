#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "http/media_type.h"

namespace furigana::http {

// One handler, for one method on one path.
struct Route {
  std::string Method;
  std::string PathKey;  // see RoutePathKey
  RequestDelegate Handler;
  std::vector<MediaType> AcceptedContentTypes;  // empty: no content-type gate
};

enum class RouteOutcome { Found, NotFound, MethodNotAllowed, UnsupportedMediaType };

// Where a request goes, or why it goes nowhere.
struct RouteMatch {
  RouteOutcome Outcome = RouteOutcome::NotFound;
  const Route* Matched = nullptr;  // set when Found
  std::string Allow;               // the path's methods, set when MethodNotAllowed
};

// The server's routes, fixed before it starts and read by every connection.
class RouteTable {
 public:
  // Adds the handler of `method` on the path `pattern` (see RoutePathKey). A
  // non-empty `acceptedContentTypes` puts the content-type gate in front of it.
  // Throws std::invalid_argument for a method and path mapped twice or an
  // accepted content type that is no media type.
  void Add(std::string method, std::string_view pattern, RequestDelegate handler,
           const std::vector<std::string>& acceptedContentTypes);
  // The route of the request's method and path. A route with a gate is found
  // only when the request has no Content-Type, an empty one, or a media type
  // within one it accepts; otherwise the outcome is UnsupportedMediaType.
  RouteMatch Match(const HttpRequest& request) const;

 private:
  std::vector<Route> routes_;
};

// The form under which paths are compared: lower case, with a leading slash,
// and without one trailing slash ("/Convert/" and "convert" give "/convert").
std::string RoutePathKey(std::string_view path);

// The path of a request target: origin form up to its query, or the path of an
// absolute-form target ("http://host/x?y" gives "/x").
std::string_view PathOfTarget(std::string_view target);

}  // namespace furigana::http
