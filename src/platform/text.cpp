/*
 * Copies a string, lowering each ASCII letter byte by byte, so multibyte UTF-8 passes through
 * unchanged.
 */
#include "platform/text.h"

namespace furigana {

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLowerAscii(c);
  return lower;
}

}  // namespace furigana
