#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/media_type.h"
#include "http/server.h"

namespace furigana::http {

struct Route {
  std::string Method;
  std::string PathKey;  // see RoutePathKey
  RequestDelegate Handler;
  std::vector<MediaType> AcceptedContentTypes;  // empty: no content-type gate
};

enum class RouteOutcome { Found, NotFound, MethodNotAllowed, UnsupportedMediaType };

struct RouteMatch {
  RouteOutcome Outcome = RouteOutcome::NotFound;
  const Route* Matched = nullptr;  // set when Found
  std::string Allow;               // the path's methods, set when MethodNotAllowed
};

class RouteTable {
 public:
  // Throws std::invalid_argument for a method and path mapped twice or an accepted
  // content type that is no media type.
  void Add(std::string method, std::string_view pattern, RequestDelegate handler,
           const std::vector<std::string>& acceptedContentTypes);
  RouteMatch Match(std::string_view method, std::string_view path, const std::optional<std::string>& contentType) const;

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
