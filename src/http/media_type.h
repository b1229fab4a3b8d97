#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace furigana::http {

// A Content-Type value taken apart: "type/subtype; name=value; ...".
// Type and subtype are kept as written; compare them without regard to case.
struct MediaType {
  std::string Type;
  std::string Subtype;
  // Parameter names as written, values with their quotes and escapes removed.
  std::vector<std::pair<std::string, std::string>> Parameters;

  // The value of the first parameter with this name (compared without regard to case).
  std::optional<std::string> Parameter(std::string_view name) const;
};

// Parses a media type. Type and subtype must be tokens; parameters are read
// leniently (whitespace around '=' tolerated, quoted values unquoted) because
// clients are sloppy there and only the charset is ever looked at.
std::optional<MediaType> ParseMediaType(std::string_view text);

// True when `candidate` lies within `accepted`: the same type and subtype, or a
// subtype whose suffix after its last '+' is the accepted subtype
// ("application/ld+json" within "application/json"). A "*" in `accepted`
// matches anything; a wildcard in the candidate lies within nothing narrower.
bool MediaTypeWithin(const MediaType& candidate, const MediaType& accepted);

}  // namespace furigana::http
