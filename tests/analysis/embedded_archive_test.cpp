/*
 * Opens the embedded dictionary archive from memory as a consistency-checked zip, then checks that
 * it holds exactly these six entries in index order, each deflated, unencrypted and non-empty.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "analysis/embedded_archive.h"

namespace furigana {
namespace {

TEST(EmbeddedArchiveTest, HoldsTheSixFlatDeflateEntriesInOrder) {
  auto bytes = EmbeddedDictionaryArchive();
  ASSERT_GT(bytes.size(), 1000000u);
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0 the source only borrows the vector's bytes, so bytes must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  ASSERT_NE(source, nullptr);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);

  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st), 0);
    names.emplace_back(st.name);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    EXPECT_EQ(st.encryption_method, ZIP_EM_NONE) << st.name;
    EXPECT_GT(st.size, 0u) << st.name;
  }
  // The comparison is by index order, so reordering entries fails.
  EXPECT_EQ(names, (std::vector<std::string>{"AUTHORS", "char.bin", "COPYING", "matrix.bin", "sys.dic", "unk.dic"}));
  // Discarding closes without writing and releases the source the archive took over.
  zip_discard(archive);
  zip_error_fini(&error);
}

}  // namespace
}  // namespace furigana
