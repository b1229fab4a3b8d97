#include "http/media_type.h"

#include <algorithm>

namespace furigana::http {
namespace {

constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";  // tchar besides letters and digits

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kTokenPunctuation.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Finds the next ';' that is not inside a quoted string.
std::size_t FindParameterEnd(std::string_view text, std::size_t from) {
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ';') {
      return i;
    }
  }
  return text.size();
}

std::string Unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string result;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    result += value[i];
  }
  return result;
}

std::optional<std::pair<std::string, std::string>> ParseParameter(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = Trim(text.substr(0, equals));
  if (!IsToken(name)) return std::nullopt;
  return std::pair{std::string(name), Unquote(Trim(text.substr(equals + 1)))};
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string ToLowerAscii(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), LowerAscii);
  return result;
}

std::optional<std::string> MediaType::Parameter(std::string_view name) const {
  for (const auto& [key, value] : Parameters) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<MediaType> ParseMediaType(std::string_view text) {
  std::size_t end = FindParameterEnd(text, 0);
  const std::string_view essence = Trim(text.substr(0, end));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MediaType media{std::string(essence.substr(0, slash)), std::string(essence.substr(slash + 1)), {}};
  if (!IsToken(media.Type) || !IsToken(media.Subtype)) return std::nullopt;

  while (end < text.size()) {
    const std::size_t start = end + 1;
    end = FindParameterEnd(text, start);
    const std::string_view piece = Trim(text.substr(start, end - start));
    if (piece.empty()) continue;  // "application/json;" and ";;" are harmless
    if (auto parameter = ParseParameter(piece)) media.Parameters.push_back(std::move(*parameter));
  }
  return media;
}

bool MediaTypeWithin(const MediaType& candidate, const MediaType& accepted) {
  if (accepted.Type == "*") return true;
  if (!EqualsIgnoringCase(candidate.Type, accepted.Type)) return false;
  if (accepted.Subtype == "*") return true;
  if (EqualsIgnoringCase(candidate.Subtype, accepted.Subtype)) return true;
  const std::size_t plus = candidate.Subtype.rfind('+');
  return plus != std::string::npos &&
         EqualsIgnoringCase(std::string_view(candidate.Subtype).substr(plus + 1), accepted.Subtype);
}

}  // namespace furigana::http
