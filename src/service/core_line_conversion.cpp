#include "service/core.h"

namespace furigana {

ConversionTask ConvertLineForCore(const KanaConverter& converter, std::u16string line) {
  // Hepburn only shapes the romaji forms, which this layout does not write.
  return converter.Convert(std::move(line), To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"(", u")");
}

}  // namespace furigana
