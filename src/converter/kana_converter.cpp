#include "converter/kana_converter.h"

#include <span>
#include <stdexcept>
#include <utility>

#include "converter/utilities.h"

namespace furigana {
namespace {

constexpr char16_t kSpace = u' ';
// Plain and spaced romaji are always written in Hepburn.
constexpr RomajiSystem kPlainRomajiSystem = RomajiSystem::Hepburn;

// Room reserved for the output of a line of one piece, per unit of the line.
// The service's layout writes a kanji, "(", its reading (one or two units)
// and ")": a line of lyrics, mostly kanji and kana, comes to two or three
// times its length.
constexpr std::size_t kShortLineOutputPerUnit = 3;

// Converted once on every pool thread when a converter is made, so that each
// thread has its MeCab lattice (about 200 KB) and its allocator's working
// memory before conversions arrive, instead of taking them the first time the
// pool happens to run one of its lines, perhaps long after the service started.
constexpr std::u16string_view kWarmUpLine = u"遙か彼方の夜風に吹かれて言葉を書き換える";

// A small tsu doubles the first letter of what follows it. A whole character
// is doubled, so a pair of surrogates is never split.
std::u16string_view FirstCharacter(std::u16string_view romaji) {
  if (romaji.empty()) throw std::logic_error("a small tsu has nothing to double: the romaji that follows it is empty");
  return romaji.substr(0, Utilities::CharacterLengthAt(romaji, 0));
}

// A kanji element's reading in the script, appended to out. The hiragana is
// written straight from the katakana reading: the service asks for nothing
// else, and the element need not keep a copy of it.
void AppendReadingIn(std::u16string& out, const JapaneseElement& element, To to) {
  switch (to) {
    case To::Katakana:
      out += element.KatakanaReading();
      return;
    case To::Romaji:
      out += element.RomajiReading();
      return;
    case To::Hiragana:
      break;
  }
  element.AppendHiraganaReading(out);
}

// Ruby markup is written in three steps, so that its text can be appended in
// place between them.
void OpenRuby(std::u16string& out, std::u16string_view surface, std::u16string_view open) {
  out += u"<ruby>";
  out += surface;
  out += u"<rp>";
  out += open;
  out += u"</rp><rt>";
}

void CloseRuby(std::u16string& out, std::u16string_view close) {
  out += u"</rt><rp>";
  out += close;
  out += u"</rp></ruby>";
}

// The plain layouts write readings only. A variation selector picks a glyph of
// the character before it; these layouts write a reading in that character's
// place, not the character, so its selectors are left out with it. Where the
// reading is the written character itself (an element of neither script), the
// selectors come along inside it.
void ComposeKanaPlain(std::u16string& out, std::span<const Division> divisions, To to, bool spaced) {
  for (const auto& division : divisions) {
    if (to == To::Katakana) {
      Utilities::AppendRawKatakana(division.HiraReading(), out);
    } else {
      division.AppendHiraReading(out);
    }
    if (spaced) out.push_back(kSpace);
  }
}

// Romaji in the plain layouts: a division that ends in a small tsu is written
// without it and passes the doubling on to the next division, which may come
// with the next piece of the line.
void ComposeRomajiPlain(std::u16string& out, std::span<Division> divisions, bool spaced, bool& doublingPending) {
  for (auto& division : divisions) {
    if (division.EndsInSmallTsu) {
      division.pop_back();
      out += Utilities::ToRawRomaji(division.HiraReading(), kPlainRomajiSystem);
      doublingPending = true;
      continue;
    }
    std::u16string romaji = Utilities::ToRawRomaji(division.HiraReading(), kPlainRomajiSystem);
    if (doublingPending) {
      out += FirstCharacter(romaji);
      doublingPending = false;
    }
    out += romaji;
    if (spaced) out.push_back(kSpace);
  }
}

void ComposeOkurigana(std::u16string& out, std::span<const Division> divisions, To to, std::u16string_view open,
                      std::u16string_view close) {
  for (const auto& division : divisions) {
    for (const auto& element : division) {
      out += element.Surface;
      if (element.Kind != TextType::PureKanji) continue;
      out += open;
      AppendReadingIn(out, element, to);
      out += close;
    }
  }
}

void ComposeKanaFurigana(std::u16string& out, std::span<const Division> divisions, To to,
                         std::u16string_view open, std::u16string_view close) {
  for (const auto& division : divisions) {
    for (const auto& element : division) {
      if (element.Kind != TextType::PureKanji) {
        out += element.Surface;
        continue;
      }
      OpenRuby(out, element.Surface, open);
      AppendReadingIn(out, element, to);
      CloseRuby(out, close);
    }
  }
}

// Romaji ruby over every element; a small tsu stays bare and doubles the
// first letter of the next element's ruby text, perhaps in the next piece.
void ComposeRomajiFurigana(std::u16string& out, std::span<const Division> divisions, std::u16string_view open,
                           std::u16string_view close, bool& doublingPending) {
  for (const auto& division : divisions) {
    for (const auto& element : division) {
      if (element.Kind != TextType::PureKanji && Utilities::EndsInSmallTsu(element.Surface)) {
        out += element.Surface;
        doublingPending = true;
        continue;
      }
      const std::u16string romaji = element.RomajiReading();
      std::u16string_view doubled = doublingPending ? FirstCharacter(romaji) : std::u16string_view();
      doublingPending = false;
      OpenRuby(out, element.Surface, open);
      out += doubled;
      out += romaji;
      CloseRuby(out, close);
    }
  }
}

}  // namespace

KanaConverter::KanaConverter(const std::optional<std::string>& dicDir)
    : tagger_(MeCabIpaDicTagger::Create(dicDir, std::nullopt)) {
  RunOnEveryPoolThread([this] {
    ComposeOutput(*tagger_, kWarmUpLine, To::Hiragana, Mode::Okurigana, kPlainRomajiSystem, u"(", u")");
  });
}

ConversionTask KanaConverter::Convert(std::u16string text, To to, Mode mode, RomajiSystem system,
                                      std::u16string open, std::u16string close) const {
  return RunConversion([tagger = tagger_, text = std::move(text), to, mode, system, open = std::move(open),
                        close = std::move(close)] {
    return ComposeOutput(*tagger, text, to, mode, system, open, close);
  });
}

void KanaConverter::Dispose() { tagger_->Dispose(); }

std::u16string KanaConverter::ComposeOutput(const MeCabIpaDicTagger& tagger, std::u16string_view text, To to,
                                            Mode mode, RomajiSystem system, std::u16string_view open,
                                            std::u16string_view close, const StopCheck& stop) {
  // What each piece needs, reached through one reference, so that handing
  // the walk its consumer takes nothing from the heap.
  struct Composition {
    std::u16string_view text;
    To to;
    Mode mode;
    RomajiSystem system;
    std::u16string_view open;
    std::u16string_view close;
    const StopCheck& stop;
    // An unknown script writes nothing, though the analysis and the divisions
    // still run and may still fail.
    bool knownScript;
    // Kana readings after the kanji of the text, the service's layout: the
    // elements are written as the split finds them, and no division is made.
    bool kanaOkurigana;
    bool doublingPending = false;
    std::u16string out;
  } composition{text, to, mode, system, open, close, stop,
                to == To::Hiragana || to == To::Katakana || to == To::Romaji,
                mode == Mode::Okurigana && (to == To::Hiragana || to == To::Katakana), false, {}};
  // Every layout writes at least the text's own characters, less the few that
  // the analysis skips; room for them at once spares a long line the copies
  // of a string that doubles as it grows, each briefly beside the last. A
  // line of one piece gets room for readings too: about as many units again
  // as its kanji, which are most of a line of lyrics.
  const std::size_t pieceUnits = MeCabIpaDicTagger::kPieceLimits.Units;
  composition.out.reserve(text.size() <= pieceUnits ? kShortLineOutputPerUnit * text.size() : text.size());
  // A piece's divisions are written as soon as they are built and then
  // dropped, so that a long line never holds more than one piece of them.
  tagger.ParseMorphemesInPieces(text, [&composition](std::span<const MeCabIpaDicTagger::Morpheme> morphemes) {
    Composition& c = composition;
    if (c.kanaOkurigana) {
      for (const auto& morpheme : morphemes) {
        const std::u16string_view surface = c.text.substr(morpheme.Begin, morpheme.End - morpheme.Begin);
        Division::AppendOkurigana(c.out, surface, morpheme.Feature, Utilities::GetTextType(surface), c.system, c.to,
                                  c.open, c.close);
      }
      // A line of megabytes takes seconds: whoever asked may be gone by now.
      if (c.stop && c.stop()) throw ConversionStopped();
      return;
    }
    // The divisions of a piece and their elements live and go together, in
    // memory taken from the heap a few times a piece at most, not once a
    // division; the divisions go first.
    Arena memory;
    std::vector<Division, ArenaAllocator<Division>> divisions{ArenaAllocator<Division>(&memory)};
    divisions.reserve(morphemes.size());
    for (const auto& morpheme : morphemes) {
      const std::u16string_view surface = c.text.substr(morpheme.Begin, morpheme.End - morpheme.Begin);
      divisions.emplace_back(surface, morpheme.Feature, Utilities::GetTextType(surface), c.system, &memory);
    }
    if (!c.knownScript) return;
    std::u16string& out = c.out;
    switch (c.mode) {
      case Mode::Plain:
      case Mode::Spaced:
        if (c.to == To::Romaji) {
          ComposeRomajiPlain(out, divisions, c.mode == Mode::Spaced, c.doublingPending);
        } else {
          ComposeKanaPlain(out, divisions, c.to, c.mode == Mode::Spaced);
        }
        break;
      case Mode::Okurigana:
        ComposeOkurigana(out, divisions, c.to, c.open, c.close);
        break;
      case Mode::Furigana:
        if (c.to == To::Romaji) {
          ComposeRomajiFurigana(out, divisions, c.open, c.close, c.doublingPending);
        } else {
          ComposeKanaFurigana(out, divisions, c.to, c.open, c.close);
        }
        break;
    }
    // A line of megabytes takes seconds: whoever asked may be gone by now.
    if (c.stop && c.stop()) throw ConversionStopped();
  });
  return std::move(composition.out);
}

}  // namespace furigana
