/*
 * Tests how the dictionary folder is chosen, filled, checked and reopened. GetTrimedDicDir picks
 * the folder, below TMPDIR unless one is requested, and extracts into it.
 * MeCabIpaDicTagger::Create opens a tagger there. A DictionaryFolder's OpenPath keeps leading to
 * the checked directory even after it is renamed. The fixture gives each test its own empty TMPDIR
 * and routes the dictionary logger into a string, so tests can count warnings by their words.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/dictionary_folder.h"
#include "analysis/mecab_ipadic_tagger.h"

namespace fs = std::filesystem;

namespace furigana {
namespace {

// A uid that is not ours, for folders planted by another user.
constexpr uid_t kOtherUser = 65534;

// Points TMPDIR at a fresh folder for one test, captures the folder's
// warnings, and puts both back afterwards.
class FreshTemporaryDirectory : public ::testing::Test {
 protected:
  // Each test gets a folder named after the process id and the test; for example pid 4242 in
  // BlankRequestMeansTheDefaultFolder gives provision-4242-BlankRequestMeansTheDefaultFolder,
  // removed first so a leftover from an earlier run cannot sway the test.
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    // An unset TMPDIR is remembered as the empty string, which TearDown writes back.
    previous_ = previous ? previous : "";
    root_ = fs::path(ZUVKY_TEST_TMPDIR) /
            ("provision-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The default folder is found through TMPDIR, so every expected path such as root_/IpaDic/
    // depends on this line.
    setenv("TMPDIR", root_.c_str(), 1);
    // The ostream sink writes into warnings_, so Warnings() holds everything the dictionary code
    // has logged since the last reset.
    UseDictionaryLogger(std::make_shared<spdlog::logger>(
        "dictionary", std::make_shared<spdlog::sinks::ostream_sink_mt>(warnings_)));
  }
  void TearDown() override {
    // Detached while warnings_ still exists, since the sink writes into it.
    UseDictionaryLogger(nullptr);
    setenv("TMPDIR", previous_.c_str(), 1);
    // Gives the owner full rights on root_ again so that remove_all can enter it.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }

  // The default folder's place below TMPDIR.
  fs::path Folder() const { return root_ / "IpaDic"; }
  // The fallback folder, named with the effective uid, that is used when the default is refused;
  // uid 1000 gives IpaDic-1000.
  fs::path OwnFolder() const { return root_ / ("IpaDic-" + std::to_string(::geteuid())); }
  std::string Warnings() const { return warnings_.str(); }

  // A private folder, as the service makes it.
  void MakePrivateFolder(const fs::path& path) {
    fs::create_directories(path);
    // Replace drops any group or other bits the umask left, leaving exactly rwx for the owner.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  }

  // Returns 0 for a path that cannot be stat'ed; tests compare inodes to tell a rewritten file
  // from one left in place.
  static ino_t Inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search resumes after each match, so matches never overlap: "aa" is counted once in
    // "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
  }

  fs::path root_;
  std::string previous_;
  std::ostringstream warnings_;
};

using DictionaryFolderTest = FreshTemporaryDirectory;

TEST_F(DictionaryFolderTest, ExtractsOnlyWhenADictionaryFileIsMissing) {
  // Without a request, the default folder below TMPDIR is made and filled, and its path ends in a
  // slash.
  std::string folder = GetTrimedDicDir(std::nullopt).Path();
  EXPECT_EQ(folder, root_.string() + "/IpaDic/");
  for (const char* name : {"AUTHORS", "char.bin", "COPYING", "matrix.bin", "sys.dic", "unk.dic"}) {
    EXPECT_TRUE(fs::is_regular_file(Folder() / name)) << name;
    EXPECT_GT(fs::file_size(Folder() / name), 0u) << name;
  }
  // All owner bits and nothing else, as the refusal checks later demand.
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(Folder())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_NO_THROW(MeCabIpaDicTagger::Create());

  // AUTHORS and COPYING are not tested: nothing is extracted without them.
  ino_t sysDic = Inode(Folder() / "sys.dic");
  // Only these two are removed, so the check below shows whether their absence alone sets off an
  // extraction.
  fs::remove(Folder() / "AUTHORS");
  fs::remove(Folder() / "COPYING");
  GetTrimedDicDir(std::nullopt);
  EXPECT_FALSE(fs::exists(Folder() / "AUTHORS"));
  // The same inode shows sys.dic was neither rewritten nor replaced.
  EXPECT_EQ(Inode(Folder() / "sys.dic"), sysDic);

  // A missing dictionary file brings back all six entries.
  fs::remove(Folder() / "unk.dic");
  GetTrimedDicDir(std::nullopt);
  EXPECT_TRUE(fs::exists(Folder() / "unk.dic"));
  EXPECT_TRUE(fs::exists(Folder() / "AUTHORS"));
  EXPECT_TRUE(fs::exists(Folder() / "COPYING"));
  // A new inode shows sys.dic was written afresh and not left as it was.
  EXPECT_NE(Inode(Folder() / "sys.dic"), sysDic);
  // None of these steps is worth a warning.
  EXPECT_EQ(Warnings(), "");
}

TEST_F(DictionaryFolderTest, BlankRequestMeansTheDefaultFolder) {
  // Ideographic space U+3000 and no-break space U+00A0 count as blank too.
  for (std::string blank : {"", "   ", "\t\n", "\u3000", " \u00A0"}) {
    EXPECT_EQ(GetTrimedDicDir(blank).Path(), root_.string() + "/IpaDic/");
  }
}

TEST_F(DictionaryFolderTest, RequestedFolderIsUsedUnchanged) {
  // A path below root_ that nothing creates.
  std::string missing = (root_ / "nowhere").string();
  DictionaryFolder requested = GetTrimedDicDir(missing);
  EXPECT_EQ(requested.Path(), missing);
  // A requested folder gets neither a trailing slash nor a path through a handle: both are the
  // string as given.
  EXPECT_EQ(requested.OpenPath(), missing);
  EXPECT_FALSE(fs::exists(missing));
  try {
    MeCabIpaDicTagger::Create(missing);
    FAIL() << "opened a folder that does not exist";
  } catch (const DictionaryException& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  // A failed open creates nothing either.
  EXPECT_FALSE(fs::exists(missing));

  // Debian's own folder opens as a requested folder.
  auto tagger = MeCabIpaDicTagger::Create(std::string(ZUVKY_IPADIC_DIR));
  // Feature 7 of the first node is the reading, here トウキョウ for 東京.
  EXPECT_EQ(tagger->Parse(u"東京")[0].GetFeatureAt(7), u"トウキョウ");
}

TEST_F(DictionaryFolderTest, LeftoversOfAKilledExtractionDoNotBlockTheNext) {
  MakePrivateFolder(Folder());
  // Both names take the shape an extraction uses: a dot, the file's name, six characters and
  // ".tmp".
  const fs::path stale = Folder() / ".sys.dic.a1b2c3.tmp";
  const fs::path recent = Folder() / ".sys.dic.d4e5f6.tmp";
  std::ofstream(stale) << "half a dictionary";
  std::ofstream(recent) << "being written by another process";
  // Only the file last written an hour ago counts as abandoned. The recent one may belong to an
  // extraction still running, so it stays.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));

  EXPECT_NO_THROW(MeCabIpaDicTagger::Create());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));

  // A later start that extracts nothing still clears what has grown stale.
  fs::last_write_time(recent, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Aging the second file makes it stale too, and a start that finds every file present still
  // removes it.
  GetTrimedDicDir(std::nullopt);
  EXPECT_FALSE(fs::exists(recent));
}

TEST_F(DictionaryFolderTest, StartRemovesOnlyItsOwnTemporaryNames) {
  enum class Kind { File, Directory, Link };
  struct LeftoverCase {
    const char* name;
    Kind kind;
    bool removed;
  };
  // Removed only when the name is a dot, a dictionary entry's name, exactly six letters or digits
  // and ".tmp". For example ".sys.dic.a1b2c" has five characters and ".sys.dic.a1-2c3" holds a
  // hyphen, so both stay.
  const std::vector<LeftoverCase> cases = {
      {".sys.dic.a1b2c3.tmp", Kind::File, true},
      {".AUTHORS.ZZZZZZ.tmp", Kind::File, true},
      {".dicrc.q9W8e7.tmp", Kind::File, true},
      // A user's files that only look alike.
      {".notes.a1b2c3.tmp", Kind::File, false},
      {".sys.dic.tmp", Kind::File, false},
      {".sys.dic.a1b2c.tmp", Kind::File, false},
      {".sys.dic.a1b2c3d.tmp", Kind::File, false},
      {".sys.dic.a1-2c3.tmp", Kind::File, false},
      {".sys.dic_a1b2c3.tmp", Kind::File, false},
      {"sys.dic.a1b2c3.tmp", Kind::File, false},
      {".my draft.tmp", Kind::File, false},
      {".sys.dic.a1b2c3.tmp.bak", Kind::File, false},
      // Our names, but nothing an extraction of ours makes.
      {".unk.dic.b2c3d4.tmp", Kind::Directory, false},
      {".matrix.bin.c3d4e5.tmp", Kind::Link, false},
  };
  MakePrivateFolder(Folder());
  const fs::path target = root_ / "a user's file";
  std::ofstream(target) << "keep me";
  // Every entry is an hour old, so age never spares one and only name and kind decide.
  const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& c : cases) {
    const fs::path path = Folder() / c.name;
    switch (c.kind) {
      case Kind::File:
        std::ofstream(path) << "content";
        fs::last_write_time(path, anHourAgo);
        break;
      case Kind::Directory:
        fs::create_directory(path);
        fs::last_write_time(path, anHourAgo);
        break;
      case Kind::Link: {
        // The link points at a file outside the folder, which must survive whatever happens to the
        // link.
        fs::create_symlink(target, path);
        // fs::last_write_time follows links, so the link's own access and modification times are
        // set an hour back with utimensat and AT_SYMLINK_NOFOLLOW.
        const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
        break;
      }
    }
  }

  GetTrimedDicDir(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status sees a link as itself, not as its target, which still exists.
    EXPECT_EQ(fs::exists(fs::symlink_status(Folder() / c.name)), !c.removed);
  }
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(DictionaryFolderTest, DirectoryInTheWayOfAFileFailsExtraction) {
  // A directory stands where sys.dic must be written. The folder is made private so that it is
  // used rather than refused.
  fs::create_directories(Folder() / "sys.dic");
  fs::permissions(Folder(), fs::perms::owner_all, fs::perm_options::replace);
  try {
    MeCabIpaDicTagger::Create();
    FAIL() << "extraction over a directory succeeded";
  } catch (const DictionaryException& e) {
    // The error names the entry that could not be written.
    EXPECT_NE(std::string(e.what()).find("sys.dic"), std::string::npos) << e.what();
  }
  // The failed extraction leaves no temporary file behind.
  for (const auto& entry : fs::directory_iterator(Folder())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(DictionaryFolderTest, DamagedDictionaryFileIsExtractedAgainOnce) {
  struct DamageCase {
    const char* what;
    const char* file;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<DamageCase> cases = {
      {"truncated", "sys.dic", [](const fs::path& p) { fs::resize_file(p, 1000); }},
      {"emptied", "matrix.bin", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"header overwritten", "char.bin",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
       }},
      {"replaced by text", "unk.dic", [](const fs::path& p) { std::ofstream(p) << "not a dictionary"; }},
  };
  // Filled once here; after each case the damaged file is extracted again, so the next case starts
  // from good files.
  GetTrimedDicDir(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.what);
    // Cleared for each case so the counts below see only its own warnings.
    warnings_.str("");
    const auto size = fs::file_size(Folder() / c.file);
    c.damage(Folder() / c.file);

    std::unique_ptr<MeCabIpaDicTagger> tagger;
    // Create notices the failed open, extracts again and opens, so no exception reaches the test.
    ASSERT_NO_THROW(tagger = MeCabIpaDicTagger::Create());
    EXPECT_EQ(tagger->Parse(u"東京")[0].GetFeatureAt(7), u"トウキョウ");
    // The original size back shows the damaged file was replaced by a fresh copy.
    EXPECT_EQ(fs::file_size(Folder() / c.file), size);
    // One extraction per damage, not repeated attempts.
    EXPECT_EQ(Count(Warnings(), "extracting it again"), 1u) << Warnings();
    EXPECT_NE(Warnings().find(Folder().string() + "/"), std::string::npos) << Warnings();
  }
}

TEST_F(DictionaryFolderTest, FailureThatExtractionCannotMendFailsAfterOneExtraction) {
  GetTrimedDicDir(std::nullopt);
  // A user dictionary that is not there: no extraction brings it.
  try {
    // The user dictionary's absence makes every open fail, whatever is extracted.
    MeCabIpaDicTagger::Create(std::nullopt, std::vector<std::string>{"missing.dic"});
    FAIL() << "opened a missing user dictionary";
  } catch (const DictionaryException& e) {
    // Named by the folder's own path, not the one through the handle.
    EXPECT_NE(std::string(e.what()).find(Folder().string() + "/missing.dic"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("/proc/"), std::string::npos) << e.what();
  }
  // One extraction and then the error: the second failure is not retried.
  EXPECT_EQ(Count(Warnings(), "extracting it again"), 1u) << Warnings();

  // A requested folder is never written: its damaged file stays and fails.
  const fs::path requested = root_ / "requested";
  fs::create_directories(requested);
  for (const char* name : {"char.bin", "matrix.bin", "sys.dic", "unk.dic", "dicrc"}) {
    fs::copy_file(fs::path(ZUVKY_IPADIC_DIR) / name, requested / name);
  }
  // Truncated to 1000 bytes so the open fails.
  fs::resize_file(requested / "sys.dic", 1000);
  EXPECT_THROW(MeCabIpaDicTagger::Create(requested.string()), DictionaryException);
  // Still 1000 bytes: nothing was written into the requested folder.
  EXPECT_EQ(fs::file_size(requested / "sys.dic"), 1000u);
  // Still the one warning from before, so the requested folder got no extraction.
  EXPECT_EQ(Count(Warnings(), "extracting it again"), 1u) << Warnings();
}

TEST_F(DictionaryFolderTest, RefusedFolderGivesWayToOneNamedForTheUser) {
  struct PlantCase {
    const char* what;
    const char* reason;
    std::function<bool(const fs::path& folder, const fs::path& root)> plant;  // false: cannot be planted here
  };
  // Each case makes IpaDic unusable in one way; reason holds the words its warning must contain.
  const std::vector<PlantCase> cases = {
      {"another owner", "owned by uid",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
         // chown to another user can fail without privileges, and then the case is skipped rather
         // than failed.
         return ::chown(folder.c_str(), kOtherUser, kOtherUser) == 0;
       }},
      {"a symbolic link", "symbolic link",
       [](const fs::path& folder, const fs::path& root) {
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", folder);
         return true;
       }},
      {"writable by the group", "writable by group or others",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
         return true;
       }},
      {"writable by everyone", "writable by group or others",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
         return true;
       }},
      {"a file", "not a directory",
       [](const fs::path& folder, const fs::path&) {
         std::ofstream(folder) << "not a folder";
         return true;
       }},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // root_ is rebuilt for each case so that plants and fallback folders from earlier cases do not
    // carry over.
    fs::remove_all(root_);
    fs::create_directories(root_);
    warnings_.str("");
    if (!c.plant(Folder(), root_)) {
      // errno still holds the failed chown's error.
      skipped += std::string(c.what) + ": cannot plant it here (" + std::strerror(errno) + "); ";
      continue;
    }
    // Recorded before Create to show afterwards that the planted entry was not touched.
    const auto planted = fs::symlink_status(Folder());

    std::unique_ptr<MeCabIpaDicTagger> tagger;
    ASSERT_NO_THROW(tagger = MeCabIpaDicTagger::Create());
    // The tagger uses the uid-named folder instead.
    EXPECT_EQ(tagger->DictionaryFolder(), OwnFolder().string() + "/");
    EXPECT_TRUE(fs::is_regular_file(OwnFolder() / "sys.dic"));
    // The planted folder is left as it was found.
    EXPECT_EQ(fs::symlink_status(Folder()).type(), planted.type());
    EXPECT_EQ(fs::symlink_status(Folder()).permissions(), planted.permissions());
    if (fs::is_directory(Folder())) {
      // Nothing was written into the refused folder, nor through the link into elsewhere.
      EXPECT_TRUE(fs::is_empty(Folder()));
    }
    if (fs::exists(root_ / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
    }
    // One warning names both folders and the reason.
    EXPECT_EQ(Count(Warnings(), "is refused"), 1u) << Warnings();
    for (const std::string& part : {Folder().string() + "/", OwnFolder().string() + "/", std::string(c.reason)}) {
      EXPECT_NE(Warnings().find(part), std::string::npos) << part << " in " << Warnings();
    }
  }
  // The skip is reported after the other cases have run, so one case that cannot be planted does
  // not hide them.
  if (!skipped.empty()) GTEST_SKIP() << "only the other cases ran; " << skipped;
}

TEST_F(DictionaryFolderTest, BothFoldersRefusedFailsNamingBoth) {
  fs::create_directory(root_ / "elsewhere");
  // A link makes the default folder refused, and mode 777 does the same for the fallback.
  fs::create_directory_symlink(root_ / "elsewhere", Folder());
  fs::create_directory(OwnFolder());
  fs::permissions(OwnFolder(), fs::perms::all, fs::perm_options::replace);
  try {
    GetTrimedDicDir(std::nullopt);
    FAIL() << "a refused folder was used";
  } catch (const DictionaryException& e) {
    for (const std::string& part : {Folder().string() + "/", OwnFolder().string() + "/", std::string("symbolic link"),
                                    std::string("writable by group or others")}) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << part << " in " << e.what();
    }
  }
  // Neither refused place received files.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(OwnFolder()));
}

TEST_F(DictionaryFolderTest, FolderSwappedAfterItsCheckIsNotFollowed) {
  // The folder is checked and opened here, before the swap below.
  DictionaryFolder folder = GetTrimedDicDir(std::nullopt);
  // Someone renames the checked folder away and puts one of theirs in its place.
  const fs::path moved = root_ / "moved";
  // A rename keeps the same directory, so what was opened now lies at moved.
  fs::rename(Folder(), moved);
  MakePrivateFolder(Folder());
  std::ofstream(Folder() / "sys.dic") << "a decoy";

  // OpenPath reaches files through the checked directory, now at moved, not through the name
  // IpaDic.
  EXPECT_EQ(Inode(folder.OpenPath() + "sys.dic"), Inode(moved / "sys.dic"));
  const ino_t before = Inode(moved / "sys.dic");
  // The new extraction also goes through that directory: moved/sys.dic gets a new inode while the
  // decoy folder is not touched.
  ASSERT_TRUE(folder.ExtractAgainAfterFailedOpen("a test's reason"));
  EXPECT_NE(Inode(moved / "sys.dic"), before);
  EXPECT_EQ(Inode(folder.OpenPath() + "sys.dic"), Inode(moved / "sys.dic"));
  // The decoy keeps its seven bytes and stays the only entry.
  EXPECT_EQ(fs::file_size(Folder() / "sys.dic"), std::string("a decoy").size());
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(Folder()), fs::directory_iterator()),
            std::vector<fs::path>{Folder() / "sys.dic"});
}

TEST_F(DictionaryFolderTest, TemporaryDirectoryIsNeverCreated) {
  // A regular file, used below both as TMPDIR and as TMPDIR's parent.
  std::ofstream(root_ / "file") << "x";
  struct TmpdirCase {
    fs::path tmpdir;
    const char* reason;
  };
  const std::vector<TmpdirCase> cases = {
      {root_ / "nonexistent" / "dir", "does not exist"},
      {root_ / "file", "is not a directory"},
      {root_ / "file" / "below", "is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.string());
    // Set for Create to find; TearDown restores the old value.
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    try {
      MeCabIpaDicTagger::Create();
      FAIL() << "a dictionary was opened without a temporary directory";
    } catch (const DictionaryException& e) {
      // The error names the path, the variable and the reason.
      for (const std::string& part : {c.tmpdir.string(), std::string("TMPDIR"), std::string(c.reason)}) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << part << " in " << e.what();
      }
    }
  }
  // No directory was created along the way, and the file is still a file.
  EXPECT_FALSE(fs::exists(root_ / "nonexistent"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "file"));
}

}  // namespace
}  // namespace furigana
