#include "analysis/dictionary_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/embedded_archive.h"
#include "analysis/unicode_text.h"

namespace furigana {
namespace {

constexpr std::string_view kDefaultFolderName = "IpaDic";
// Tested in this order; AUTHORS and COPYING are extracted but never tested.
constexpr std::array<std::string_view, 4> kDictionaryFiles = {"char.bin", "matrix.bin", "sys.dic", "unk.dic"};
// Every file that the service writes into the folder: the archive's entries and
// the configuration. Nothing else is written there, and no temporary file of
// another name is ever removed: the folder may hold a user's files too.
constexpr std::array<std::string_view, 7> kOwnFiles = {"AUTHORS", "char.bin", "COPYING", "matrix.bin",
                                                       "sys.dic", "unk.dic",  "dicrc"};
// The IPA dictionary's own settings, which MeCab reads from the folder.
constexpr std::string_view kDictionaryConfig =
    "; Settings of the IPA dictionary\n"
    "cost-factor = 800\n"
    "bos-feature = BOS/EOS,*,*,*,*,*,*,*,*\n"
    "eval-size = 8\n"
    "unk-eval-size = 4\n"
    "config-charset = UTF-8\n";
constexpr mode_t kPrivateFolderMode = 0700;
// A temporary file is "." + its final name + "." + kTempUniqueLength characters
// of kTempAlphabet + kTempSuffix, so that nothing else matches it.
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempUniqueLength = 6;
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTempNameAttempts = 100;
// A temporary file untouched for this long belongs to an extraction that died.
constexpr auto kStaleTempAge = std::chrono::minutes(10);
constexpr mode_t kFileMode = 0644;

// Replaced by UseDictionaryLogger while any thread may be reading it to warn.
std::atomic<std::shared_ptr<spdlog::logger>> dictionaryLogger;

void Warn(const std::string& message) {
  std::shared_ptr<spdlog::logger> logger = dictionaryLogger.load();
  if (!logger) logger = spdlog::default_logger();
  // Not a format string: a path may hold braces.
  logger->log(spdlog::level::warn, spdlog::string_view_t(message.data(), message.size()));
}

[[noreturn]] void Fail(const std::string& what, int error) {
  throw DictionaryException(what + ": " + std::strerror(error));
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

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

bool IsOwnFile(std::string_view name) { return std::find(kOwnFiles.begin(), kOwnFiles.end(), name) != kOwnFiles.end(); }

// Whether `name` is one that AtomicFileWriter makes.
bool IsOwnTemporaryName(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return false;
  std::string_view middle = name.substr(1, name.size() - 1 - kTempSuffix.size());
  if (middle.size() < kTempUniqueLength + 2) return false;
  std::string_view unique = middle.substr(middle.size() - kTempUniqueLength);
  if (unique.find_first_not_of(kTempAlphabet) != std::string_view::npos) return false;
  if (middle[middle.size() - kTempUniqueLength - 1] != '.') return false;
  return IsOwnFile(middle.substr(0, middle.size() - kTempUniqueLength - 1));
}

std::string UniqueTemporaryName(std::string_view name) {
  std::array<unsigned char, kTempUniqueLength> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    // Only uniqueness matters, and O_EXCL guarantees it; the clock varies enough to find a free name.
    auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& byte : random) byte = static_cast<unsigned char>(ticks >>= 5);
  }
  std::string unique;
  for (unsigned char byte : random) unique.push_back(kTempAlphabet[byte % kTempAlphabet.size()]);
  return "." + std::string(name) + "." + unique + std::string(kTempSuffix);
}

bool IsRegularFileIn(int folderFd, std::string_view name) {
  struct stat st {};
  return ::fstatat(folderFd, std::string(name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

// The user's temporary directory ($TMPDIR, else /tmp), and whether TMPDIR
// named it, so that a message can say where the path came from.
struct TemporaryDirectoryName {
  std::string path;  // ends with '/'
  bool fromEnvironment;
};

TemporaryDirectoryName FindTemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  bool fromEnvironment = tmp && *tmp;
  std::string dir = fromEnvironment ? tmp : "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  return {dir, fromEnvironment};
}

// The temporary directory is the user's choice (it may well be a symbolic
// link) and is never created: a missing one is a mistake to report, not to
// paper over with a tree of new directories.
UniqueFd OpenTemporaryDirectory(const TemporaryDirectoryName& tmp) {
  int fd = ::open(tmp.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  int error = errno;
  std::string named = "the temporary directory '" + tmp.path + "'" + (tmp.fromEnvironment ? " (TMPDIR)" : "");
  if (error == ENOENT) throw DictionaryException(named + " does not exist");
  if (error == ENOTDIR) throw DictionaryException(named + " is not a directory");
  Fail("cannot open " + named, error);
}

struct OpenedFolder {
  UniqueFd fd;          // valid when the folder can be trusted
  std::string refusal;  // else why not
};

// The temporary directory is shared by every user: a folder found there may
// have been planted by someone else, so only a real directory of ours that
// nobody else can write is trusted with the dictionary. It is checked on the
// handle that is used from then on, so a swap after the check changes nothing.
// A refusal comes back with its reason; any other failure is thrown.
OpenedFolder OpenPrivateFolder(int tmpFd, const std::string& path, const std::string& name) {
  if (::mkdirat(tmpFd, name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
    Fail("cannot create the dictionary folder '" + path + "'", errno);
  UniqueFd fd(::openat(tmpFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    int error = errno;
    struct stat st {};
    if (error == ELOOP || error == ENOTDIR) {
      bool link = ::fstatat(tmpFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return {UniqueFd(), link ? "it is a symbolic link" : "it is not a directory"};
    }
    // Another user's private folder cannot even be opened.
    if (error == EACCES) return {UniqueFd(), std::string("it cannot be opened: ") + std::strerror(error)};
    Fail("cannot open the dictionary folder '" + path + "'", error);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) Fail("cannot inspect the dictionary folder '" + path + "'", errno);
  if (st.st_uid != ::geteuid()) return {UniqueFd(), "it is owned by uid " + std::to_string(st.st_uid)};
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return {UniqueFd(), "it is writable by group or others"};
  return {std::move(fd), {}};
}

// Writes under a temporary name in the folder and renames it over the final
// name, so a partly written file never stands under a dictionary name and a
// process that still has the old file open keeps reading the old bytes.
class AtomicFileWriter {
 public:
  AtomicFileWriter(int folderFd, const std::string& folder, std::string_view name)
      : folderFd_(folderFd), finalName_(name), displayFolder_(folder) {
    // A unique name, so a file left by a process that was killed while it
    // wrote never stands in the way.
    for (int attempt = 0; attempt < kTempNameAttempts && fd_ < 0; ++attempt) {
      tempName_ = UniqueTemporaryName(name);
      fd_ = ::openat(folderFd_, tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
      if (fd_ < 0 && errno != EEXIST) Fail("cannot create a temporary file in '" + folder + "'", errno);
    }
    if (fd_ < 0) Fail("cannot create a temporary file in '" + folder + "'", EEXIST);
    if (::fchmod(fd_, kFileMode) != 0) Fail("cannot set the mode of '" + TempPath() + "'", errno);
  }
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !tempName_.empty()) ::unlinkat(folderFd_, tempName_.c_str(), 0);
  }

  void Write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        Fail("cannot write '" + TempPath() + "'", errno);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  void Commit() {
    if (::fsync(fd_) != 0) Fail("cannot write '" + TempPath() + "'", errno);
    int closeResult = ::close(fd_);
    fd_ = -1;
    if (closeResult != 0) Fail("cannot write '" + TempPath() + "'", errno);
    if (::renameat(folderFd_, tempName_.c_str(), folderFd_, finalName_.c_str()) != 0)
      Fail("cannot replace '" + displayFolder_ + finalName_ + "'", errno);
    committed_ = true;
  }

 private:
  std::string TempPath() const { return displayFolder_ + tempName_; }

  int folderFd_;
  std::string finalName_;
  std::string displayFolder_;
  std::string tempName_;
  int fd_ = -1;
  bool committed_ = false;
};

struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

void ExtractEntry(zip_t* archive, zip_uint64_t index, int folderFd, const std::string& folder) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0)
    throw DictionaryException(std::string("cannot read the embedded dictionary archive: ") + zip_strerror(archive));
  std::string_view name = st.name ? st.name : "";
  // Only names the folder knows as its own, so a leftover of any of them can
  // be recognised and nothing else is ever written.
  if (!IsOwnFile(name))
    throw DictionaryException("the embedded dictionary archive holds an entry of an unexpected name: '" +
                              std::string(name) + "'");

  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry)
    throw DictionaryException("cannot open '" + std::string(name) + "' in the embedded dictionary archive: " +
                              zip_strerror(archive));

  AtomicFileWriter writer(folderFd, folder, name);
  std::vector<char> buffer(1 << 16);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0)
      throw DictionaryException("cannot inflate '" + std::string(name) +
                                "' from the embedded dictionary archive: " + zip_file_strerror(entry.get()));
    if (got == 0) break;
    writer.Write(buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<zip_uint64_t>(got);
  }
  if ((st.valid & ZIP_STAT_SIZE) && total != st.size)
    throw DictionaryException("'" + std::string(name) + "' in the embedded dictionary archive is truncated");
  writer.Commit();
}

// Files that a killed extraction left behind would fill the disk over many
// crashes; one that is still being written is younger than the limit. Only our
// own temporary names are looked at: a user's file is never touched. Nothing
// here is worth failing a start for, so errors only end the clean-up.
void RemoveStaleTemporaryFiles(int folderFd) {
  // fdopendir takes the descriptor it is given, and reads through it.
  int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    if (IsOwnTemporaryName(entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(dir);

  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : candidates) {
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - written > kStaleTempAge) ::unlinkat(folderFd, name.c_str(), 0);
  }
}

bool AllDictionaryFilesExist(int folderFd) {
  for (std::string_view name : kDictionaryFiles) {
    if (!IsRegularFileIn(folderFd, name)) return false;
  }
  return true;
}

void ExtractEmbeddedArchive(int folderFd, const std::string& folder) {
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
  for (zip_int64_t i = 0; i < count; ++i)
    ExtractEntry(archive.get(), static_cast<zip_uint64_t>(i), folderFd, folder);
}

void WriteDictionaryConfig(int folderFd, const std::string& folder, bool replace) {
  if (!replace && IsRegularFileIn(folderFd, kDictionaryConfigName)) return;
  AtomicFileWriter writer(folderFd, folder, kDictionaryConfigName);
  writer.Write(kDictionaryConfig.data(), kDictionaryConfig.size());
  writer.Commit();
}

bool IsOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace

DictionaryFolder::DictionaryFolder(DictionaryFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

DictionaryFolder& DictionaryFolder::operator=(DictionaryFolder&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  return *this;
}

DictionaryFolder::~DictionaryFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DictionaryFolder::OpenPath() const {
  if (fd_ < 0) return path_;
  return "/proc/self/fd/" + std::to_string(fd_) + "/";
}

bool DictionaryFolder::ExtractAgainAfterFailedOpen(const std::string& reason) {
  if (fd_ < 0) return false;
  // MeCab opens the files one by one; when this process cannot open them
  // either, the files are not to blame and writing 53 MB again mends nothing.
  for (std::string_view name : kDictionaryFiles) {
    int probe = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
    } else if (IsOutOfDescriptors(errno)) {
      return false;
    }
  }
  Warn("The dictionary in '" + path_ + "' could not be opened (" + reason + "); extracting it again.");
  ExtractEmbeddedArchive(fd_, path_);
  WriteDictionaryConfig(fd_, path_, true);
  return true;
}

void UseDictionaryLogger(std::shared_ptr<spdlog::logger> logger) { dictionaryLogger.store(std::move(logger)); }

DictionaryFolder GetTrimedDicDir(const std::optional<std::string>& requestedDir) {
  if (requestedDir && !IsBlank(*requestedDir)) return DictionaryFolder(*requestedDir, -1);

  TemporaryDirectoryName tmp = FindTemporaryDirectory();
  UniqueFd tmpFd = OpenTemporaryDirectory(tmp);
  const std::string name(kDefaultFolderName);
  std::string path = tmp.path + name + "/";
  OpenedFolder opened = OpenPrivateFolder(tmpFd.get(), path, name);
  if (opened.fd.get() < 0) {
    // Someone else's folder under the shared name must not stop this user's
    // service: a folder named for the user takes its place.
    const std::string ownName = name + "-" + std::to_string(::geteuid());
    const std::string ownPath = tmp.path + ownName + "/";
    const std::string refused = "the dictionary folder '" + path + "' is refused (" + opened.refusal + ")";
    OpenedFolder own;
    try {
      own = OpenPrivateFolder(tmpFd.get(), ownPath, ownName);
    } catch (const DictionaryException& e) {
      throw DictionaryException(refused + ", and " + e.what());
    }
    if (own.fd.get() < 0)
      throw DictionaryException(refused + ", and so is '" + ownPath + "' (" + own.refusal + ")");
    Warn("The dictionary folder '" + path + "' is refused (" + opened.refusal + "); using '" + ownPath +
         "' instead.");
    path = ownPath;
    opened = std::move(own);
  }
  DictionaryFolder folder(path, opened.fd.release());

  // Once per start, so what a killed extraction left goes at a later start
  // even when nothing needs extracting then.
  RemoveStaleTemporaryFiles(folder.fd_);
  if (!AllDictionaryFilesExist(folder.fd_)) ExtractEmbeddedArchive(folder.fd_, path);
  WriteDictionaryConfig(folder.fd_, path, false);
  return folder;
}

}  // namespace furigana
