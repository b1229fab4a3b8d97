/*
 * Parses Content-Type values into MediaType and tests one media type against an accepted one, as
 * routing's content-type gate does. ParseMediaType splits at semicolons outside quoted strings,
 * requires type and subtype to be tokens, and keeps each parameter with a token name and an '=',
 * its value unquoted. Other parameters are dropped without failing the parse.
 */
#include "http/media_type.h"

#include <boost/beast/core/string.hpp>

#include "http/syntax.h"

namespace furigana::http {
namespace {

using boost::beast::iequals;

// Finds the next ';' that is not inside a quoted string.
std::size_t FindParameterEnd(std::string_view text, std::size_t from) {
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes a backslash skips the next character, so in `a="x\";y"` the escaped quote does
    // not end the quoting and the ';' stays in the value. Outside quotes a backslash is ordinary.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ';') {
      return i;
    }
  }
  // No further ';' gives text.size(), which ends ParseMediaType's loop.
  return text.size();
}

std::string Unquote(std::string_view value) {
  // A value that is not wrapped in quotes, a lone '"' among them, is kept as written.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string result;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // An escape takes the next character literally, but never the closing quote: `"a\"b"` gives
    // a"b.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    result += value[i];
  }
  return result;
}

std::optional<std::pair<std::string, std::string>> ParseParameter(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = TrimWhitespace(text.substr(0, equals));
  if (!IsToken(name)) return std::nullopt;
  return std::pair{std::string(name), Unquote(TrimWhitespace(text.substr(equals + 1)))};
}

}  // namespace

std::optional<std::string> MediaType::Parameter(std::string_view name) const {
  for (const auto& [key, value] : Parameters) {
    // Only the first parameter of a name counts; later duplicates are ignored.
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<MediaType> ParseMediaType(std::string_view text) {
  std::size_t end = FindParameterEnd(text, 0);
  const std::string_view essence = TrimWhitespace(text.substr(0, end));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MediaType media{std::string(essence.substr(0, slash)), std::string(essence.substr(slash + 1)), {}};
  if (!IsToken(media.Type) || !IsToken(media.Subtype)) return std::nullopt;

  while (end < text.size()) {
    // end + 1 skips the ';' that ended the last piece.
    const std::size_t start = end + 1;
    end = FindParameterEnd(text, start);
    const std::string_view piece = TrimWhitespace(text.substr(start, end - start));
    if (piece.empty()) continue;  // "application/json;" and ";;" are harmless
    if (auto parameter = ParseParameter(piece)) media.Parameters.push_back(std::move(*parameter));
  }
  return media;
}

bool MediaTypeWithin(const MediaType& candidate, const MediaType& accepted) {
  // An accepted type of "*" admits any candidate whatever its subtype. A candidate type of "*"
  // matches no concrete accepted type, since "*" differs from it.
  if (accepted.Type == "*") return true;
  if (!iequals(candidate.Type, accepted.Type)) return false;
  if (accepted.Subtype == "*") return true;
  if (iequals(candidate.Subtype, accepted.Subtype)) return true;
  // "application/ld+json" gives "json" after its last '+', within "application/json". The types
  // must already have matched.
  const std::size_t plus = candidate.Subtype.rfind('+');
  return plus != std::string::npos &&
         iequals(std::string_view(candidate.Subtype).substr(plus + 1), accepted.Subtype);
}

}  // namespace furigana::http
