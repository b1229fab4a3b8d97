#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace spdlog {
class logger;
}

namespace furigana {

// A dictionary folder that cannot be made ready or opened; the message names
// the folder or file and the reason.
class DictionaryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder that the tagger opens the dictionary from. A requested folder is
// only a path. The default folder is held open: it was checked on this handle,
// everything in it is written relative to it, and MeCab is given a path through
// it, so nobody who renames or replaces the folder by name afterwards can
// redirect what is written or opened.
class DictionaryFolder {
 public:
  DictionaryFolder(DictionaryFolder&& other) noexcept;
  DictionaryFolder& operator=(DictionaryFolder&& other) noexcept;
  DictionaryFolder(const DictionaryFolder&) = delete;
  DictionaryFolder& operator=(const DictionaryFolder&) = delete;
  ~DictionaryFolder();

  // The folder as a person names it: the requested path as given, or the
  // default folder's path ending with '/'. For messages and for readers that
  // come later, such as benchmarks comparing files.
  const std::string& Path() const noexcept { return path_; }

  // The path to hand to MeCab: for the default folder one through the held
  // handle ("/proc/self/fd/N/"), valid only while this object lives; for a
  // requested folder its path.
  std::string OpenPath() const;

  // Called when MeCab could not open the dictionary from this folder, with
  // MeCab's reason: a damaged file under one of the four names passes the
  // existence test, so the default folder is filled from the archive again and
  // a Warning says so. Returns whether it was, so that opening is worth one
  // more try; a requested folder is never touched, and a process out of
  // descriptors has damaged nothing. Throws DictionaryException when the
  // extraction fails.
  bool ExtractAgainAfterFailedOpen(const std::string& reason);

 private:
  friend DictionaryFolder GetTrimedDicDir(const std::optional<std::string>& requestedDir);
  DictionaryFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

// The folder to open the dictionary from: a requested folder unchanged (not
// trimmed, created, tested or filled), else "IpaDic" in the user's temporary
// directory, created there (never its parents), checked to be a private
// directory of this user, cleared of what a killed extraction of ours left,
// and filled from the embedded archive when one of the four dictionary files
// is missing. When "IpaDic" exists but is refused (another owner, a symbolic
// link, writable by others, not a directory), "IpaDic-<uid>" beside it is used
// instead, checked the same way, and a Warning names both. Throws
// DictionaryException naming the folder or the temporary directory.
DictionaryFolder GetTrimedDicDir(const std::optional<std::string>& requestedDir);

// Where the warnings of the dictionary folder go (a refused folder, a damaged
// file extracted again); spdlog's default logger until one is handed over.
void UseDictionaryLogger(std::shared_ptr<spdlog::logger> logger);

// Name of the MeCab configuration that the folder must hold beside the four
// dictionary files: the archive has none, so the default folder gets one.
inline constexpr const char* kDictionaryConfigName = "dicrc";

}  // namespace furigana
