/*
 * Hands out the archive's bytes, which lie between the begin and end symbols below, as a span read
 * in place without copying.
 */
#include "analysis/embedded_archive.h"

extern "C" {
extern const unsigned char zuvky_ipadic_zip_begin[];
extern const unsigned char zuvky_ipadic_zip_end[];
}

namespace furigana {

std::span<const std::byte> EmbeddedDictionaryArchive() {
  auto* begin = reinterpret_cast<const std::byte*>(zuvky_ipadic_zip_begin);
  auto* end = reinterpret_cast<const std::byte*>(zuvky_ipadic_zip_end);
  // The size is the byte distance from begin to end.
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace furigana
