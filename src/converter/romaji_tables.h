#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "converter/text_types.h"

namespace furigana {

// One key of a romaji table (one or two UTF-16 code units) with its romaji.
// Key and value are held inline so that a lookup touches one small record.
struct RomajiEntry {
  static constexpr std::size_t kMaxKeyLength = 2;
  static constexpr std::size_t kMaxValueLength = 4;

  char16_t key[kMaxKeyLength];
  std::uint8_t keyLength;
  std::uint8_t valueLength;
  char16_t value[kMaxValueLength];

  constexpr std::u16string_view Key() const noexcept { return {key, keyLength}; }
  constexpr std::u16string_view Value() const noexcept { return {value, valueLength}; }
};

// Both code units of a key in one integer; a one-unit key has 0 as its second
// unit and is told apart from a pair by its length.
constexpr std::uint32_t PackRomajiKey(char16_t first, char16_t second) noexcept {
  return (static_cast<std::uint32_t>(first) << 16) | second;
}

// Lookup structures of one table, all built at compile time from its entries.
struct RomajiIndex {
  // Open-addressing hash over every key. Power of two, about three times the
  // largest table, so that probe chains stay short.
  static constexpr std::size_t kSlotCount = 1024;
  static constexpr std::uint16_t kNoEntry = 0xFFFF;

  // Nearly every code unit of a reading lies in the CJK symbols and kana
  // blocks; their one-unit keys are indexed directly, and the units that end
  // a two-unit key (all of them small kana, checked when the table is built)
  // are marked so that most positions skip the pair probe.
  static constexpr char16_t kDirectFirst = 0x3000;
  static constexpr std::size_t kDirectCount = 0x100;

  std::uint16_t slots[kSlotCount];
  std::uint16_t direct[kDirectCount];
  std::uint64_t pairEnds[kDirectCount / 64];

  static constexpr bool IsDirect(char16_t unit) noexcept {
    return static_cast<char16_t>(unit - kDirectFirst) < kDirectCount;
  }

  static constexpr std::size_t HomeSlot(std::uint32_t packedKey) noexcept {
    // Fibonacci hashing: the top bits of the product mix every key bit.
    constexpr std::uint32_t kGoldenRatio = 0x9E3779B1u;
    constexpr int kSlotBits = 10;
    static_assert(std::size_t{1} << kSlotBits == kSlotCount);
    return static_cast<std::uint32_t>(packedKey * kGoldenRatio) >> (32 - kSlotBits);
  }
};

// A constant table of romaji keys, read by any number of threads without a
// lock. A lookup costs one load for a kana and a short hash probe otherwise.
class RomajiTable {
 public:
  constexpr RomajiTable(std::span<const RomajiEntry> entries, const RomajiIndex& index) noexcept
      : entries_(entries), index_(&index) {}

  constexpr std::span<const RomajiEntry> Entries() const noexcept { return entries_; }
  constexpr std::size_t Size() const noexcept { return entries_.size(); }

  // The entry whose key is exactly this one code unit, or nullptr.
  const RomajiEntry* Find(char16_t unit) const noexcept {
    if (RomajiIndex::IsDirect(unit)) return EntryAt(index_->direct[unit - RomajiIndex::kDirectFirst]);
    return Probe(PackRomajiKey(unit, 0), 1);
  }

  // The entry whose key is exactly these two code units, or nullptr.
  const RomajiEntry* Find(char16_t first, char16_t second) const noexcept {
    if (!RomajiIndex::IsDirect(second)) return nullptr;
    const std::size_t bit = second - RomajiIndex::kDirectFirst;
    if ((index_->pairEnds[bit / 64] >> (bit % 64) & 1) == 0) return nullptr;
    return Probe(PackRomajiKey(first, second), 2);
  }

  // The entry whose key is the given text; nullptr when it is no key (also for
  // texts of a length no key has).
  const RomajiEntry* Find(std::u16string_view key) const noexcept {
    switch (key.size()) {
      case 1: return Find(key[0]);
      case 2: return Find(key[0], key[1]);
      default: return nullptr;
    }
  }

 private:
  const RomajiEntry* EntryAt(std::uint16_t index) const noexcept {
    return index == RomajiIndex::kNoEntry ? nullptr : &entries_[index];
  }

  const RomajiEntry* Probe(std::uint32_t packedKey, std::uint8_t keyLength) const noexcept {
    for (std::size_t slot = RomajiIndex::HomeSlot(packedKey);; slot = (slot + 1) % RomajiIndex::kSlotCount) {
      const std::uint16_t index = index_->slots[slot];
      if (index == RomajiIndex::kNoEntry) return nullptr;
      const RomajiEntry& entry = entries_[index];
      if (entry.keyLength == keyLength && PackRomajiKey(entry.key[0], entry.key[1]) == packedKey) {
        return &entry;
      }
    }
  }

  std::span<const RomajiEntry> entries_;
  const RomajiIndex* index_;
};

// The romaji table of each romanisation system. The tables are constant data
// built at compile time and shared by every conversion.
class RomajiTables {
 public:
  // Utilities::ToRawRomaji never writes more than this many code units for one
  // code unit of its text: "tsu" for a small tsu, "n'" for a syllabic n, and
  // the tables are checked at compile time to stay within it.
  static constexpr std::size_t kMaxRomajiPerCodeUnit = 3;

  static const RomajiTable NipponTable;
  static const RomajiTable PassportTable;
  static const RomajiTable HepburnTable;

  // The table of the system, or nullptr for a value that is none of the three.
  static const RomajiTable* Find(RomajiSystem system) noexcept {
    switch (system) {
      case RomajiSystem::Nippon: return &NipponTable;
      case RomajiSystem::Passport: return &PassportTable;
      case RomajiSystem::Hepburn: return &HepburnTable;
    }
    return nullptr;
  }

  // The table of the system; std::out_of_range naming the value when it has none.
  static const RomajiTable& For(RomajiSystem system) {
    if (const RomajiTable* table = Find(system)) return *table;
    ThrowNoTable(system);
  }

 private:
  [[noreturn]] static void ThrowNoTable(RomajiSystem system);
};

}  // namespace furigana
