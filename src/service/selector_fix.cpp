#include "service/selector_fix.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "analysis/unicode_text.h"

namespace furigana {
namespace {

// The brackets that the converter writes readings between for Core.
constexpr char16_t kOpen = u'(';
constexpr char16_t kClose = u')';

// No place: a unit that an entry lacks, or a run not placed yet.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Where a run before the text's first unit stands; nothing moves it. A value
// of its own, never taken for kNone nor for a place in a text.
constexpr std::size_t kBeforeAll = kNone - 1;

// A run of selectors taken out of the buffer: its units there, and the unit
// of the text without selectors that it follows.
struct HeldRun {
  std::size_t from;
  std::size_t length;
  std::size_t after;
};

// The number of units outside brackets that come before entry[at], or kNone
// when entry[at] is a bracket or inside a pair of them.
std::size_t TextIndexOf(std::u16string_view entry, std::size_t at) {
  std::size_t index = 0;
  bool inside = false;
  for (std::size_t i = 0; i <= at; ++i) {
    const char16_t unit = entry[i];
    const bool text = !inside && unit != kOpen && unit != kClose;
    if (unit == kOpen) inside = true;
    if (unit == kClose) inside = false;
    if (i == at) return text ? index : kNone;
    index += text;
  }
  return kNone;
}

// The place in entry of its unit outside brackets with the given index, or
// kNone when it has fewer.
std::size_t TextUnitAt(std::u16string_view entry, std::size_t index) {
  bool inside = false;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const char16_t unit = entry[i];
    if (unit == kOpen) {
      inside = true;
    } else if (unit == kClose) {
      inside = false;
    } else if (!inside && index-- == 0) {
      return i;
    }
  }
  return kNone;
}

// Where in the value the run after key[offset] goes, or kNone when no unit
// of the value answers it. The key's last unit is answered by the value's.
std::size_t PlaceInValue(std::u16string_view key, std::u16string_view value, std::size_t offset) {
  if (offset + 1 == key.size()) return value.empty() ? kNone : value.size() - 1;
  const std::size_t index = TextIndexOf(key, offset);
  return index == kNone ? kNone : TextUnitAt(value, index);
}

}  // namespace

bool HoldsVariationSelector(std::u16string_view text) noexcept {
  // The quick test first: nearly every text holds no unit that passes it.
  for (auto at = text.begin();; ++at) {
    // Through a lambda, which is inlined where a function pointer would be called for every unit.
    at = std::find_if(at, text.end(), [](char16_t unit) { return MayStartVariationSelector(unit); });
    if (at == text.end()) return false;
    if (VariationSelectorLengthAt(text, static_cast<std::size_t>(at - text.begin()))) return true;
  }
}

void FixAroundSelectors(std::u16string& buffer, const ReplacementTable& table) {
  // The text without selectors, and each run with the unit it follows.
  std::u16string text;
  text.reserve(buffer.size());
  std::vector<HeldRun> runs;
  std::size_t selectorUnits = 0;
  for (std::size_t i = 0; i < buffer.size();) {
    if (const std::size_t length = VariationSelectorsAt(buffer, i)) {
      runs.push_back({i, length, text.empty() ? kBeforeAll : text.size() - 1});
      selectorUnits += length;
      i += length;
    } else {
      text.push_back(buffer[i++]);
    }
  }

  std::vector<std::size_t> placed;  // where each run goes in the text being built
  for (const auto& [key, value] : table) {
    if (key.empty()) continue;
    std::size_t at = text.find(key);
    if (at == std::u16string::npos) continue;
    std::u16string replaced;
    replaced.reserve(text.size());
    placed.assign(runs.size(), kNone);
    std::size_t start = 0;  // text before this is in replaced
    std::size_t next = 0;   // runs before this are placed
    // Copies text[start, end) and places the runs that follow its units.
    const auto copyTo = [&](std::size_t end) {
      for (; next < runs.size() && (runs[next].after == kBeforeAll || runs[next].after < end); ++next) {
        placed[next] = runs[next].after == kBeforeAll ? kBeforeAll : replaced.size() + (runs[next].after - start);
      }
      replaced.append(text, start, end - start);
      start = end;
    };
    for (; at != std::u16string::npos; at = text.find(key, at)) {
      const std::size_t end = at + key.size();
      // The runs inside this occurrence, and whether the value answers each.
      std::size_t inside = next;
      while (inside < runs.size() && (runs[inside].after == kBeforeAll || runs[inside].after < at)) ++inside;
      std::size_t last = inside;
      bool answered = true;
      for (; last < runs.size() && runs[last].after < end; ++last) {
        answered = answered && PlaceInValue(key, value, runs[last].after - at) != kNone;
      }
      if (!answered) {
        ++at;
        continue;
      }
      copyTo(at);
      for (; next < last; ++next) placed[next] = replaced.size() + PlaceInValue(key, value, runs[next].after - at);
      replaced += value;
      start = end;
      at = end;
    }
    copyTo(text.size());
    text = std::move(replaced);
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i].after = placed[i];
  }

  // The text again, each run right after its unit.
  std::u16string rebuilt;
  rebuilt.reserve(text.size() + selectorUnits);
  std::size_t run = 0;
  for (; run < runs.size() && runs[run].after == kBeforeAll; ++run) {
    rebuilt.append(buffer, runs[run].from, runs[run].length);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    rebuilt.push_back(text[i]);
    for (; run < runs.size() && runs[run].after == i; ++run) rebuilt.append(buffer, runs[run].from, runs[run].length);
  }
  buffer = std::move(rebuilt);
}

}  // namespace furigana
