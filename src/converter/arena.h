#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace furigana {

// Memory handed out in order, first from a block inside the arena itself,
// then from blocks taken from the heap, and given back all at once when the
// arena goes: for the many short lists of one conversion, which are made
// together and dropped together. Used by one thread at a time.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Room for `bytes` at the given alignment (a power of two no larger than
  // that of std::max_align_t), valid until the arena goes.
  void* Allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t start = (used_ + alignment - 1) & ~(alignment - 1);
    if (start > capacity_ || bytes > capacity_ - start) return AllocateInNewBlock(bytes);
    used_ = start + bytes;
    return block_ + start;
  }

 private:
  // A short line's divisions and elements (a few dozen of each) fit in the
  // arena's own block, so that converting one takes nothing from the heap
  // for them; a longer one goes on in heap blocks of at least 16 KiB.
  static constexpr std::size_t kInlineBytes = 4 * 1024;
  static constexpr std::size_t kFirstHeapBlockBytes = 16 * 1024;

  void* AllocateInNewBlock(std::size_t bytes);

  alignas(std::max_align_t) std::byte inline_[kInlineBytes];
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* block_ = inline_;
  std::size_t used_ = 0;
  std::size_t capacity_ = kInlineBytes;
};

// Takes a list's memory from an arena, or from the heap when it has none. A
// copy of the list keeps its elements on the heap, so that it may outlive the
// arena; a list moved into another keeps the other's memory.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(Arena* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena_) {}

  T* allocate(std::size_t count) {
    if (!arena_) return std::allocator<T>().allocate(count);
    return static_cast<T*>(arena_->Allocate(count * sizeof(T), alignof(T)));
  }
  void deallocate(T* items, std::size_t count) noexcept {
    if (!arena_) std::allocator<T>().deallocate(items, count);
  }

  ArenaAllocator select_on_container_copy_construction() const noexcept { return ArenaAllocator(); }

  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) noexcept { return a.arena_ == b.arena_; }

 private:
  template <class U>
  friend class ArenaAllocator;

  Arena* arena_ = nullptr;
};

}  // namespace furigana
