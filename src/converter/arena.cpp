#include "converter/arena.h"

#include <algorithm>

namespace furigana {

void* Arena::AllocateInNewBlock(std::size_t bytes) {
  // Each block twice the one before, so that a long line takes few; a block
  // from new is aligned for any element.
  const std::size_t size = std::max(bytes, std::max(kFirstHeapBlockBytes, capacity_ * 2));
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
  block_ = blocks_.back().get();
  capacity_ = size;
  used_ = bytes;
  return block_;
}

}  // namespace furigana
