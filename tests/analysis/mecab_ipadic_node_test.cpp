#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/mecab_ipadic_node.h"
#include "analysis/unicode_text.h"

namespace furigana {
namespace {

struct SplitCase {
  std::u16string text;
  std::vector<std::u16string> fields;
};

TEST(SplitCsvRowTest, FollowsTheQuoteRules) {
  const std::vector<SplitCase> cases = {
      {u"", {u""}},
      {u"a", {u"a"}},
      {u"a,", {u"a", u""}},
      {u",", {u"", u""}},
      {u"a,,b", {u"a", u"", u"b"}},
      {u"\"a,b\",c", {u"a,b", u"c"}},
      {u"\"a\"\"b\"", {u"a\"b"}},
      {u"a\"\"b", {u"a\"b"}},
      {u"\"\"", {u"\""}},
      {u"\"\",x", {u"\"", u"x"}},
      {u"\"\"\"\"", {u"\"\""}},
      {u"\"ab", {u"ab"}},
      {u"\"a\",", {u"a", u""}},
      {u"a\"b,c\"d", {u"ab,cd"}},
      {u"\"", {u""}},
      // Full-width commas and quotes are ordinary characters.
      {u"名詞，\u201Cx\u201D,b", {u"名詞，\u201Cx\u201D", u"b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCsvRow(c.text), c.fields) << "text: " << std::string(c.text.begin(), c.text.end());
  }
}

TEST(MeCabIpaDicNodeTest, ReadsFieldsByIndex) {
  MeCabIpaDicNode tokyo(u"東京", "名詞,固有名詞,地域,一般,*,*,東京,トウキョウ,トーキョー");
  EXPECT_EQ(tokyo.GetFeatureAt(0), u"名詞");
  EXPECT_EQ(tokyo.GetFeatureAt(7), u"トウキョウ");
  EXPECT_EQ(tokyo.GetFeatureAt(8), u"トーキョー");
  EXPECT_EQ(tokyo.GetFeatureAt(9), u"");
  EXPECT_EQ(tokyo.GetFeatureAt(1000), u"");

  MeCabIpaDicNode unknown(u"遙", "名詞,一般,*,*,*,*,*");
  EXPECT_EQ(unknown.GetFeatureAt(0), u"名詞");
  EXPECT_EQ(unknown.GetFeatureAt(6), u"*");
  EXPECT_EQ(unknown.GetFeatureAt(7), u"");
  EXPECT_EQ(unknown.GetFeatureAt(8), u"");
}

TEST(MeCabIpaDicNodeTest, QuotedFeatureFollowsTheQuoteRules) {
  MeCabIpaDicNode node(u"x", "\"a,b\",c,\"\"");
  EXPECT_EQ(node.GetFeatureAt(0), u"a,b");
  EXPECT_EQ(node.GetFeatureAt(1), u"c");
  EXPECT_EQ(node.GetFeatureAt(2), u"\"");
  EXPECT_EQ(node.GetFeatureAt(3), u"");
}

TEST(MeCabIpaDicNodeTest, EmptyOrMissingFeatureReadsEmpty) {
  MeCabIpaDicNode emptyFeature(u"x", "");
  EXPECT_EQ(emptyFeature.GetFeatureAt(0), u"");
  EXPECT_EQ(emptyFeature.GetFeatureAt(5), u"");

  MeCabIpaDicNode noFeature(u"x", nullptr);
  EXPECT_FALSE(noFeature.Feature().has_value());
  EXPECT_EQ(noFeature.GetFeatureAt(0), u"");
  EXPECT_EQ(noFeature.GetFeatureAt(3), u"");

  const FeatureFieldBytes none(nullptr);
  EXPECT_EQ(none.Count(), 0u);
  EXPECT_EQ(none.At(0), "");
}

TEST(MeCabIpaDicNodeTest, NegativeIndexThrowsEvenBeforeAnyRead) {
  MeCabIpaDicNode fresh(u"は", "助詞,係助詞,*,*,*,*,は,ハ,ワ");
  EXPECT_THROW(fresh.GetFeatureAt(-1), std::out_of_range);
  MeCabIpaDicNode none(u"x", nullptr);
  EXPECT_THROW(none.GetFeatureAt(-1), std::out_of_range);
}

// The fields as bytes and as text agree with the quote rule however long the
// feature is and wherever its commas and quotes fall: the split looks at
// sixteen bytes at a time and at the last sixteen again for the rest.
TEST(MeCabIpaDicNodeTest, FieldsFollowTheRuleWhereverCommasAndQuotesFall) {
  const std::vector<std::string> features = {
      std::string(15, 'a') + ",b",                   // a comma ending the first block
      std::string(16, 'a') + ",b",                   // and starting the second
      "a,b,c,d,e" + std::string(11, 'f') + ",g",     // commas the rest's block sees again
      std::string(20, 'a') + "\",b\"",               // a quote only in the rest
      std::string(10, 'a') + "\"" + std::string(10, 'b') + ",c",  // and only in the first block
      "x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x",           // more fields than a dictionary entry
      std::string(31, 'a') + "," + std::string(16, 'b'),
      "名詞,固有名詞,地域,一般,*,*,東京,トウキョウ,トーキョー",
      "名詞,一般,*,*,*,*,*",
      "",
  };
  for (const auto& feature : features) {
    SCOPED_TRACE(feature);
    const std::vector<std::u16string> expected = SplitCsvRow(ToUtf16(feature));
    MeCabIpaDicNode asText(u"x", feature.c_str());
    MeCabIpaDicNode asBytes(u"x", feature.c_str());
    const FeatureFieldBytes withoutNode(feature.c_str());
    EXPECT_EQ(withoutNode.Count(), expected.size());
    for (int index = 0; index <= static_cast<int>(expected.size()); ++index) {
      const std::u16string field = static_cast<std::size_t>(index) < expected.size() ? expected[index] : u"";
      EXPECT_EQ(asText.GetFeatureAt(index), field) << "index " << index;
      EXPECT_EQ(ToUtf16(asBytes.GetFeatureBytesAt(index)), field) << "index " << index;
      EXPECT_EQ(ToUtf16(withoutNode.At(static_cast<std::size_t>(index))), field) << "index " << index;
    }
    EXPECT_THROW(asBytes.GetFeatureBytesAt(-1), std::out_of_range);
  }
}

// The reading and the pronunciation are found from the end of a dictionary
// entry's feature; whatever the feature's shape, they are fields 7 and 8 by
// the same rule as every other field.
TEST(ReadingFieldBytesTest, AgreesWithTheSplit) {
  struct ReadingCase {
    const char* what;
    std::string feature;
  };
  const std::vector<ReadingCase> cases = {
      {"short fields in the last block", "助詞,係助詞,*,*,*,*,は,ハ,ワ"},
      {"long fields, commas further back", "名詞,固有名詞,地域,一般,*,*,東京,トウキョウトッキョキョカキョク,トーキョートッキョキョカキョク"},
      {"the two commas in different blocks", "名詞,一般,*,*,*,*,x,アイウエオカ,キ"},
      {"empty fields", "a,b,c,d,e,f,g,,"},
      {"exactly sixteen bytes", "a,b,c,d,e,f,g,hi"},
      {"shorter than sixteen bytes", "a,b,c,d,e,f,g,h,i"},
      {"an unknown word's seven fields", "名詞,一般,*,*,*,*,*"},
      {"quotes", "名詞,一般,*,*,*,*,東京,\"トウ,キョウ\",トーキョー"},
      {"more fields than an entry", "名詞,一般,*,*,*,*,東京,トウキョウ,トーキョー,x,y,z"},
      {"a comma in the first byte only", ",bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb,c,d,e,f,g,h,i"},
      {"more than 255 blocks", std::string(4100, 'a') + ",b,c,d,e,f,g,h,i"},
      {"none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FeatureFieldBytes fields(c.feature.c_str());
    const ReadingFieldBytes reading(c.feature.c_str());
    EXPECT_EQ(reading.Reading(), fields.At(7));
    EXPECT_EQ(reading.Pronunciation(), fields.At(8));
  }
  EXPECT_EQ(ReadingFieldBytes("名詞,固有名詞,地域,一般,*,*,東京,トウキョウ,トーキョー").Reading(), "トウキョウ");
  EXPECT_EQ(ReadingFieldBytes("名詞,固有名詞,地域,一般,*,*,東京,トウキョウ,トーキョー").Pronunciation(), "トーキョー");
  EXPECT_EQ(ReadingFieldBytes(nullptr).Reading(), "");
}

TEST(MeCabIpaDicNodeTest, RepeatedReadsAnswerFromTheSameFields) {
  MeCabIpaDicNode node(u"は", "助詞,係助詞,*,*,*,*,は,ハ,ワ");
  const std::u16string& first = node.GetFeatureAt(8);
  const std::u16string& again = node.GetFeatureAt(8);
  EXPECT_EQ(first, u"ワ");
  // The same stored field, not a second split.
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(node.GetFeatureAt(7), u"ハ");
}

}  // namespace
}  // namespace furigana
