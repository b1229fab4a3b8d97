#include "platform/text.h"

namespace furigana {

void AppendUtf8(char32_t codePoint, std::string& out) {
  char encoded[kMaxUtf8Bytes];
  out.append(encoded, EncodeUtf8(codePoint, encoded));
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLowerAscii(c);
  return lower;
}

}  // namespace furigana
