#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace furigana {

// A dictionary folder that cannot be made ready or opened; the message names
// the folder or file and the reason.
class DictionaryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder to open the dictionary from: a requested folder unchanged, else
// "IpaDic" in the user's temporary directory, filled from the embedded archive
// when one of the four dictionary files is missing. The result ends with '/'.
std::string GetTrimedDicDir(const std::optional<std::string>& requestedDir);

// The user's temporary directory ($TMPDIR, else /tmp), ending with '/'.
std::string TemporaryDirectory();

// Name of the MeCab configuration that the folder must hold beside the four
// dictionary files: the archive has none, so the default folder gets one.
inline constexpr const char* kDictionaryConfigName = "dicrc";

}  // namespace furigana
