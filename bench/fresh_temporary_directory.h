#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace furigana::bench {

// A fresh, private temporary directory, made TMPDIR for the rest of the
// process, for the dictionary that a bench's converter extracts: nothing left
// by an earlier run is measured. It goes, with all in it, when this does.
class FreshTemporaryDirectory {
 public:
  // Made in the system's temporary directory, named `prefix` and six random
  // characters. Throws std::runtime_error when it cannot be made.
  explicit FreshTemporaryDirectory(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~FreshTemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FreshTemporaryDirectory(const FreshTemporaryDirectory&) = delete;
  FreshTemporaryDirectory& operator=(const FreshTemporaryDirectory&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace furigana::bench
