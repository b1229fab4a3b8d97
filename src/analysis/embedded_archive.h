#pragma once

#include <cstddef>
#include <span>

namespace furigana {

// The ZIP archive "IpaDic.zip" that the executable carries, read in place.
std::span<const std::byte> EmbeddedDictionaryArchive();

}  // namespace furigana
