#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "analysis/dictionary_folder.h"
#include "analysis/mecab_ipadic_tagger.h"

namespace fs = std::filesystem;

namespace furigana {
namespace {

// Points TMPDIR at a fresh folder for one test and puts it back afterwards.
class FreshTemporaryDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    previous_ = previous ? previous : "";
    root_ = fs::path(ZUVKY_TEST_TMPDIR) /
            ("provision-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    setenv("TMPDIR", previous_.c_str(), 1);
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }

  fs::path Folder() const { return root_ / "IpaDic"; }

  static ino_t Inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  fs::path root_;
  std::string previous_;
};

using DictionaryFolderTest = FreshTemporaryDirectory;

TEST_F(DictionaryFolderTest, ExtractsOnlyWhenADictionaryFileIsMissing) {
  std::string folder = GetTrimedDicDir(std::nullopt);
  EXPECT_EQ(folder, root_.string() + "/IpaDic/");
  for (const char* name : {"AUTHORS", "char.bin", "COPYING", "matrix.bin", "sys.dic", "unk.dic"}) {
    EXPECT_TRUE(fs::is_regular_file(Folder() / name)) << name;
    EXPECT_GT(fs::file_size(Folder() / name), 0u) << name;
  }
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(Folder())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_NO_THROW(MeCabIpaDicTagger::Create());

  // AUTHORS and COPYING are not tested: nothing is extracted without them.
  ino_t sysDic = Inode(Folder() / "sys.dic");
  fs::remove(Folder() / "AUTHORS");
  fs::remove(Folder() / "COPYING");
  GetTrimedDicDir(std::nullopt);
  EXPECT_FALSE(fs::exists(Folder() / "AUTHORS"));
  EXPECT_EQ(Inode(Folder() / "sys.dic"), sysDic);

  // A missing dictionary file brings back all six entries.
  fs::remove(Folder() / "unk.dic");
  GetTrimedDicDir(std::nullopt);
  EXPECT_TRUE(fs::exists(Folder() / "unk.dic"));
  EXPECT_TRUE(fs::exists(Folder() / "AUTHORS"));
  EXPECT_TRUE(fs::exists(Folder() / "COPYING"));
  EXPECT_NE(Inode(Folder() / "sys.dic"), sysDic);
}

TEST_F(DictionaryFolderTest, BlankRequestMeansTheDefaultFolder) {
  for (std::string blank : {"", "   ", "\t\n", "\u3000", " \u00A0"}) {
    EXPECT_EQ(GetTrimedDicDir(blank), root_.string() + "/IpaDic/");
  }
}

TEST_F(DictionaryFolderTest, RequestedFolderIsUsedUnchanged) {
  std::string missing = (root_ / "nowhere").string();
  EXPECT_EQ(GetTrimedDicDir(missing), missing);
  EXPECT_FALSE(fs::exists(missing));
  try {
    MeCabIpaDicTagger::Create(missing);
    FAIL() << "opened a folder that does not exist";
  } catch (const DictionaryException& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(missing));

  // Debian's own folder opens as a requested folder.
  auto tagger = MeCabIpaDicTagger::Create(std::string(ZUVKY_IPADIC_DIR));
  EXPECT_EQ(tagger->Parse(u"東京")[0].GetFeatureAt(7), u"トウキョウ");
}

TEST_F(DictionaryFolderTest, LeftoversOfAKilledExtractionDoNotBlockTheNext) {
  fs::create_directories(Folder());
  fs::permissions(Folder(), fs::perms::owner_all, fs::perm_options::replace);
  const fs::path stale = Folder() / ".sys.dic.a1b2c3.tmp";
  const fs::path recent = Folder() / ".sys.dic.d4e5f6.tmp";
  std::ofstream(stale) << "half a dictionary";
  std::ofstream(recent) << "being written by another process";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));

  EXPECT_NO_THROW(MeCabIpaDicTagger::Create());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));

  // A later start that extracts nothing still clears what has grown stale.
  fs::last_write_time(recent, fs::file_time_type::clock::now() - std::chrono::hours(1));
  GetTrimedDicDir(std::nullopt);
  EXPECT_FALSE(fs::exists(recent));
}

TEST_F(DictionaryFolderTest, DirectoryInTheWayOfAFileFailsExtraction) {
  fs::create_directories(Folder() / "sys.dic");
  fs::permissions(Folder(), fs::perms::owner_all, fs::perm_options::replace);
  try {
    MeCabIpaDicTagger::Create();
    FAIL() << "extraction over a directory succeeded";
  } catch (const DictionaryException& e) {
    EXPECT_NE(std::string(e.what()).find("sys.dic"), std::string::npos) << e.what();
  }
  for (const auto& entry : fs::directory_iterator(Folder())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(DictionaryFolderTest, DamagedDictionaryFileFailsToOpen) {
  GetTrimedDicDir(std::nullopt);
  fs::resize_file(Folder() / "sys.dic", 1000);
  try {
    MeCabIpaDicTagger::Create();
    FAIL() << "opened a truncated dictionary";
  } catch (const DictionaryException& e) {
    EXPECT_NE(std::string(e.what()).find("IpaDic"), std::string::npos) << e.what();
  }
}

TEST_F(DictionaryFolderTest, RefusesAFolderOthersCouldHavePlanted) {
  // A symbolic link in place of the folder.
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", Folder());
  EXPECT_THROW(GetTrimedDicDir(std::nullopt), DictionaryException);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  fs::remove(Folder());

  // A folder that the group may write to.
  fs::create_directories(Folder());
  fs::permissions(Folder(), fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
  try {
    GetTrimedDicDir(std::nullopt);
    FAIL() << "a group-writable folder was trusted";
  } catch (const DictionaryException& e) {
    EXPECT_NE(std::string(e.what()).find("writable"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_empty(Folder()));

  // A file where the folder should be.
  fs::remove(Folder());
  std::ofstream(Folder()) << "not a folder";
  EXPECT_THROW(GetTrimedDicDir(std::nullopt), DictionaryException);
}

TEST_F(DictionaryFolderTest, UncreatableFolderFails) {
  std::ofstream(root_ / "file") << "x";
  setenv("TMPDIR", (root_ / "file").c_str(), 1);
  EXPECT_THROW(GetTrimedDicDir(std::nullopt), DictionaryException);
}

}  // namespace
}  // namespace furigana
