// Takes the place of the service's own line conversion in this test binary:
// a line that holds U+E000 fails its conversion, as a line whose reading does
// not fit would, so the driver's failure path can be exercised.
#include <stdexcept>

#include "service/core.h"

namespace furigana {

ConversionTask ConvertLineForCore(const KanaConverter& converter, std::u16string line) {
  if (line.find(u'\uE000') != std::u16string::npos) {
    return RunConversion([]() -> std::u16string { throw std::runtime_error("this line cannot be converted"); });
  }
  return converter.Convert(std::move(line), To::Hiragana, Mode::Okurigana, RomajiSystem::Hepburn, u"(", u")");
}

}  // namespace furigana
