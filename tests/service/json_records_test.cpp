/*
 * Checks the reflection metadata that json_records.h provides for the JSON records. Type lookup
 * must know exactly the five listed types, each with its JSON name and kind. Record members must
 * appear in declaration order. Each record's Create must yield a default-valued record inside
 * std::any, and its member accessors must reach the right fields. Member lookup by name must fold
 * ASCII case only.
 */
#include "service/json_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace furigana {
namespace {

// The loop checks each expected type through its std::type_info, and the checks after the loop
// need null for three close relatives, so a wider type table fails here too.
TEST(MetadataTest, HoldsContractsForExactlyFiveTypes) {
  struct Case {
    const std::type_info& type;
    std::string_view name;
    JsonKind kind;
  };
  const std::vector<Case> cases = {
      {typeid(Input), "Input", JsonKind::Object},       {typeid(Output), "Output", JsonKind::Object},
      {typeid(bool), "Boolean", JsonKind::Boolean},     {typeid(std::int32_t), "Int32", JsonKind::Int32},
      {typeid(std::u16string), "String", JsonKind::String},
  };
  for (const Case& c : cases) {
    const JsonTypeInfo* info = Metadata::GetTypeInfo(c.type);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_EQ(info->Name, c.name);
    EXPECT_EQ(info->Kind, c.kind);
  }
  EXPECT_EQ(Metadata::GetTypeInfo<std::int64_t>(), nullptr);
  EXPECT_EQ(Metadata::GetTypeInfo<std::string>(), nullptr);
  EXPECT_EQ(Metadata::GetTypeInfo<double>(), nullptr);
}

// Copies the names in the order Members holds them, so a vector comparison checks both the
// spelling and the order.
std::vector<std::string_view> MemberNames(const JsonTypeInfo& info) {
  std::vector<std::string_view> names;
  for (const JsonMemberInfo& member : info.Members) names.push_back(member.Name);
  return names;
}

TEST(MetadataTest, RecordMembersKeepDeclarationOrderAndNames) {
  EXPECT_EQ(MemberNames(*Metadata::GetTypeInfo<Input>()),
            (std::vector<std::string_view>{"Prefix", "Postfix", "Lyric", "Text"}));
  EXPECT_EQ(MemberNames(*Metadata::GetTypeInfo<Output>()), (std::vector<std::string_view>{"Code", "Text"}));
}

TEST(MetadataTest, CreatorsGiveNewRecordsAndAccessorsReachTheirFields) {
  // Create returns std::any, so any_cast to the wrong record type would throw std::bad_any_cast; a
  // new Input starts with its three flags true and no Text.
  Input input = std::any_cast<Input>(Metadata::kInput.Create());
  EXPECT_TRUE(input.Prefix && input.Postfix && input.Lyric);
  EXPECT_FALSE(input.Text);
  const auto& in = Metadata::kInput.Members;
  // The indexes rely on the declaration order checked above, so 1 is Postfix and 3 is Text; the
  // checks that follow show that the setters touch only their own field.
  in[1].SetBoolean(&input, false);
  in[3].SetString(&input, u"黑");
  EXPECT_TRUE(input.Prefix);
  EXPECT_FALSE(input.Postfix);
  EXPECT_TRUE(input.Lyric);
  EXPECT_EQ(input.Text, u"黑");
  EXPECT_FALSE(in[1].GetBoolean(&input));
  EXPECT_EQ(in[3].GetString(&input), u"黑");

  // A new Output has Code 0 and no Text, and member 0 is Code.
  Output output = std::any_cast<Output>(Metadata::kOutput.Create());
  EXPECT_EQ(output.Code, 0);
  EXPECT_FALSE(output.Text);
  Metadata::kOutput.Members[0].SetInt32(&output, -1);
  EXPECT_EQ(output.Code, -1);
  EXPECT_EQ(Metadata::kOutput.Members[0].GetInt32(&output), -1);
}

TEST(MetadataTest, FindsMembersWithoutRegardToAsciiCase) {
  struct Case {
    std::string_view name;
    const char* member;  // nullptr: no member
  };
  // Names must match in full length, so "Tex" and "Texts" fail. Folding covers ASCII letters only,
  // so a non-ASCII letter never matches an ASCII one.
  const std::vector<Case> cases = {
      {"Text", "Text"}, {"text", "Text"}, {"tEXT", "Text"}, {"POSTFIX", "Postfix"},
      {"Tex", nullptr}, {"Texts", nullptr}, {"", nullptr}, {"Po\xC5\xBFtfix", nullptr},  // U+017F long s, whose upper case is S
  };
  for (const Case& c : cases) {
    const JsonMemberInfo* found = FindMemberIgnoringCase(Metadata::kInput, c.name);
    if (c.member == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->Name, c.member);
    }
  }
}

}  // namespace
}  // namespace furigana
