#pragma once

// Pieces of the HTTP grammar that several parts of the server read: tokens,
// the optional whitespace around list elements, and url schemes.

#include <algorithm>
#include <string_view>

namespace furigana::http {

constexpr bool IsAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A character of a token (tchar): a letter, a digit or one of "!#$%&'*+-.^_`|~".
constexpr bool IsTokenChar(char c) noexcept {
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return IsAsciiLetter(c) || IsAsciiDigit(c) || kTokenPunctuation.find(c) != std::string_view::npos;
}

// One or more token characters: a method, a header name, a media type's
// type or subtype, a transfer coding.
constexpr bool IsToken(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// The text without the spaces and tabs around it.
constexpr std::string_view TrimWhitespace(std::string_view text) noexcept {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A url's scheme: a letter, then letters, digits, '+', '-' or '.'.
constexpr bool IsSchemeName(std::string_view text) noexcept {
  const auto isSchemeChar = [](char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
  };
  return !text.empty() && IsAsciiLetter(text.front()) && std::all_of(text.begin(), text.end(), isSchemeChar);
}

}  // namespace furigana::http
