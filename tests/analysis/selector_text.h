#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "analysis/unicode_text.h"

namespace furigana::test_support {

// The text as the analysis reads it: every variation selector taken out.
inline std::u16string WithoutSelectors(std::u16string_view text) {
  std::u16string kept;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t selector = VariationSelectorLengthAt(text, i);
    if (selector == 0) kept.push_back(text[i]);
    i += selector ? selector : 1;
  }
  return kept;
}

}  // namespace furigana::test_support
