#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/mecab_ipadic_tagger.h"
#include "converter/conversion_task.h"
#include "converter/division.h"
#include "converter/text_types.h"

namespace furigana {

// Converts one line of Japanese text per call into hiragana, katakana or
// romaji, in one of four layouts. One converter serves any number of
// concurrent conversions without a lock: its only state is the tagger.
class KanaConverter {
 public:
  // Opens a tagger on dicDir, or on the embedded dictionary when absent, and
  // returns once every conversion pool thread has made its lattice for it.
  explicit KanaConverter(const std::optional<std::string>& dicDir = std::nullopt);

  // Queues the conversion on the conversion pool and returns at once; the
  // task is meant to be waited for soon (RunConversion). Whichever comes
  // first runs it: its waiter (Wait, Get, Succeeded or Error), on the
  // waiter's own thread; a pool thread that ends the work it is on; or a
  // pool thread that later work wakes. Queued alone in an idle pool it wakes
  // no thread, so there it runs only once it is waited for, or once other
  // work arrives and a pool thread is free for it. Script or layout values
  // outside their enums give the empty string.
  ConversionTask Convert(std::u16string text, To to, Mode mode, RomajiSystem system, std::u16string open,
                         std::u16string close) const;

  // The work of Convert, run on the calling thread on a text that the caller
  // keeps, for callers that run their own pool tasks. Throws what the
  // conversion throws, ConversionStopped when `stop` says so.
  std::u16string ConvertHere(std::u16string_view text, To to, Mode mode, RomajiSystem system,
                             std::u16string_view open, std::u16string_view close, const StopCheck& stop = {}) const {
    return ComposeOutput(*tagger_, text, to, mode, system, open, close, stop);
  }

  // Releases the tagger. Must not overlap a conversion; a second call does nothing.
  void Dispose();

  // The body of a conversion task, run in place. The text is analysed,
  // divided and written piece by piece, so that besides the text and the
  // output its memory follows the piece, not the line. `stop` is asked after
  // each piece; when it says so the conversion ends with ConversionStopped
  // before the next piece is analysed.
  static std::u16string ComposeOutput(const MeCabIpaDicTagger& tagger, std::u16string_view text, To to, Mode mode,
                                      RomajiSystem system, std::u16string_view open, std::u16string_view close,
                                      const StopCheck& stop = {});

 private:
  std::shared_ptr<MeCabIpaDicTagger> tagger_;
};

}  // namespace furigana
