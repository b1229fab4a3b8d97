#pragma once

#include <string>
#include <string_view>

#include "service/core.h"

namespace furigana {

// Whether the text holds a variation selector of either block.
bool HoldsVariationSelector(std::u16string_view text) noexcept;

// Core::Fix for a buffer that holds variation selectors. The keys are
// matched on the text without them, and every selector comes back right after
// its character: the tables rewrite readings and brackets, not the text that
// they are written beside, so the character after which a selector stood
// inside an occurrence is found again in the value by its place among the
// units outside brackets. Selectors after an occurrence's last unit follow
// the value's last unit. An occurrence with a selector after a bracket or a
// reading, which no character of the value answers, is left as it is.
void FixAroundSelectors(std::u16string& buffer, const ReplacementTable& table);

}  // namespace furigana
