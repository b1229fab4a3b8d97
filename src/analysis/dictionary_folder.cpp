#include "analysis/dictionary_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "analysis/embedded_archive.h"
#include "analysis/unicode_text.h"

namespace furigana {
namespace {

constexpr std::string_view kDefaultFolderName = "IpaDic";
// Tested in this order; AUTHORS and COPYING are extracted but never tested.
constexpr std::array<std::string_view, 4> kDictionaryFiles = {"char.bin", "matrix.bin", "sys.dic",
                                                              "unk.dic"};
// The IPA dictionary's own settings, which MeCab reads from the folder.
constexpr std::string_view kDictionaryConfig =
    "; Settings of the IPA dictionary\n"
    "cost-factor = 800\n"
    "bos-feature = BOS/EOS,*,*,*,*,*,*,*,*\n"
    "eval-size = 8\n"
    "unk-eval-size = 4\n"
    "config-charset = UTF-8\n";
constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::string_view kTempSuffix = ".tmp";
// A temporary file untouched for this long belongs to an extraction that died.
constexpr auto kStaleTempAge = std::chrono::minutes(10);
constexpr mode_t kFileMode = 0644;

[[noreturn]] void Fail(const std::string& what, int error) {
  throw DictionaryException(what + ": " + std::strerror(error));
}

bool IsWhiteSpace(char16_t c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Empty or made of white space only, Unicode's white space included.
bool IsBlank(const std::string& text) {
  for (char16_t c : ToUtf16(text)) {
    if (!IsWhiteSpace(c)) return false;
  }
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// /tmp is shared by every user: a folder found there may have been planted by
// someone else, so only a real directory of ours that nobody else can write is
// trusted with the dictionary.
void CheckFolderIsPrivate(const std::string& folder) {
  // A trailing separator would make lstat follow a symbolic link.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) Fail("cannot inspect the dictionary folder '" + folder + "'", errno);
  if (S_ISLNK(st.st_mode)) throw DictionaryException("the dictionary folder '" + folder + "' is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw DictionaryException("the dictionary folder '" + folder + "' is not a directory");
  if (st.st_uid != ::geteuid())
    throw DictionaryException("the dictionary folder '" + folder + "' is owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    throw DictionaryException("the dictionary folder '" + folder + "' is writable by group or others");
}

void CreateFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::path parent = std::filesystem::path(folder).parent_path().parent_path();
  std::filesystem::create_directories(parent, error);
  if (error) throw DictionaryException("cannot create '" + parent.string() + "': " + error.message());
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
    Fail("cannot create the dictionary folder '" + folder + "'", errno);
}

bool AllDictionaryFilesExist(const std::string& folder) {
  for (std::string_view name : kDictionaryFiles) {
    if (!IsRegularFile(folder + std::string(name))) return false;
  }
  return true;
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Writes under a temporary name in the folder and renames it over the final
// name, so a partly written file never stands under a dictionary name and a
// process that still has the old file open keeps reading the old bytes.
class AtomicFileWriter {
 public:
  AtomicFileWriter(const std::string& folder, std::string_view name)
      : finalPath_(folder + std::string(name)), tempPath_(TempPathPattern(folder, name)) {
    // A unique name, so a file left by a process that was killed while it
    // wrote never stands in the way.
    fd_ = ::mkostemps(tempPath_.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
    if (fd_ < 0) Fail("cannot create a temporary file in '" + folder + "'", errno);
    if (::fchmod(fd_, kFileMode) != 0) Fail("cannot set the mode of '" + tempPath_ + "'", errno);
  }
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
  }

  void Write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        Fail("cannot write '" + tempPath_ + "'", errno);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  void Commit() {
    if (::fsync(fd_) != 0) Fail("cannot write '" + tempPath_ + "'", errno);
    int closeResult = ::close(fd_);
    fd_ = -1;
    if (closeResult != 0) Fail("cannot write '" + tempPath_ + "'", errno);
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) Fail("cannot replace '" + finalPath_ + "'", errno);
    committed_ = true;
  }

 private:
  static std::string TempPathPattern(const std::string& folder, std::string_view name) {
    return folder + "." + std::string(name) + ".XXXXXX" + std::string(kTempSuffix);
  }

  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
  bool committed_ = false;
};

struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

void ExtractEntry(zip_t* archive, zip_uint64_t index, const std::string& folder) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0)
    throw DictionaryException(std::string("cannot read the embedded dictionary archive: ") +
                              zip_strerror(archive));
  std::string_view name = st.name ? st.name : "";
  if (!IsPlainFileName(name))
    throw DictionaryException("the embedded dictionary archive holds an entry that is not a plain file name: '" +
                              std::string(name) + "'");

  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry)
    throw DictionaryException("cannot open '" + std::string(name) + "' in the embedded dictionary archive: " +
                              zip_strerror(archive));

  AtomicFileWriter writer(folder, name);
  std::vector<char> buffer(1 << 16);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0)
      throw DictionaryException("cannot inflate '" + std::string(name) + "' from the embedded dictionary archive: " +
                                zip_file_strerror(entry.get()));
    if (got == 0) break;
    writer.Write(buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<zip_uint64_t>(got);
  }
  if ((st.valid & ZIP_STAT_SIZE) && total != st.size)
    throw DictionaryException("'" + std::string(name) + "' in the embedded dictionary archive is truncated");
  writer.Commit();
}

// Files that a killed extraction left behind would fill the disk over many
// crashes; one that is still being written is younger than the limit.
void RemoveStaleTempFiles(const std::string& folder) {
  std::error_code error;
  auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    bool ours = name.size() > kTempSuffix.size() && name.front() == '.' && name.ends_with(kTempSuffix);
    if (!ours || !entry.is_regular_file(error)) continue;
    auto written = entry.last_write_time(error);
    if (!error && now - written > kStaleTempAge) std::filesystem::remove(entry.path(), error);
  }
}

void ExtractEmbeddedArchive(const std::string& folder) {
  auto bytes = EmbeddedDictionaryArchive();
  zip_error_t error;
  zip_error_init(&error);
  // The source reads the executable's own bytes in place; nothing is copied.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw DictionaryException("cannot read the embedded dictionary archive: " + message);
  }
  std::unique_ptr<zip_t, ZipArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw DictionaryException("cannot read the embedded dictionary archive: " + message);
  }
  zip_error_fini(&error);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) ExtractEntry(archive.get(), static_cast<zip_uint64_t>(i), folder);
}

void EnsureDictionaryConfig(const std::string& folder) {
  if (IsRegularFile(folder + kDictionaryConfigName)) return;
  AtomicFileWriter writer(folder, kDictionaryConfigName);
  writer.Write(kDictionaryConfig.data(), kDictionaryConfig.size());
  writer.Commit();
}

}  // namespace

std::string TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string GetTrimedDicDir(const std::optional<std::string>& requestedDir) {
  if (requestedDir && !IsBlank(*requestedDir)) return *requestedDir;

  std::string folder = TemporaryDirectory() + std::string(kDefaultFolderName) + "/";
  CreateFolder(folder);
  CheckFolderIsPrivate(folder);
  // Once per process, so what a killed extraction left goes at a later start
  // even when nothing needs extracting then.
  RemoveStaleTempFiles(folder);
  if (!AllDictionaryFilesExist(folder)) ExtractEmbeddedArchive(folder);
  EnsureDictionaryConfig(folder);
  return folder;
}

}  // namespace furigana
