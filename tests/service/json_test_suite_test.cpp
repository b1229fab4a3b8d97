// Runs the public JSON parsing test suite through the Input reader: files
// that must parse, files that must be refused, and files whose treatment is
// left to the implementation.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "service/json_reader.h"

namespace furigana {
namespace {

namespace fs = std::filesystem;

const fs::path kSuiteDir = ZUVKY_TEST_DATA_DIR "/jsontestsuite/test_parsing";
constexpr std::size_t kWholeBody = std::numeric_limits<std::size_t>::max();

enum class Result { Record, Null, Refused };

struct Outcome {
  Result result;
  std::optional<Input> input;
  std::string refusal;
};

Outcome Read(std::string_view body, std::size_t chunk_size) {
  InputJsonReader reader;
  try {
    for (std::size_t i = 0; i < body.size(); i += chunk_size) reader.Write(body.substr(i, chunk_size));
    std::optional<Input> input = reader.Finish();
    return {input ? Result::Record : Result::Null, std::move(input), {}};
  } catch (const JsonException& e) {
    return {Result::Refused, std::nullopt, e.what()};
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

// The Input member among an object's names, by an independent parser, or
// empty when it names none.
std::string InputMemberOf(const boost::json::object& object) {
  for (const auto& member : object) {
    const std::string name = AsciiLower(member.key());
    if (name == "prefix" || name == "postfix" || name == "lyric" || name == "text") return std::string(member.key());
  }
  return {};
}

struct SuiteFile {
  std::string name;
  std::string body;
};

std::vector<SuiteFile> SuiteFiles(std::string_view prefix) {
  std::vector<SuiteFile> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(kSuiteDir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) files.push_back({name, ReadFile(entry.path())});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

class JsonTestSuite : public testing::TestWithParam<std::size_t> {};

TEST_P(JsonTestSuite, FilesThatMustNotParseAreRefused) {
  const std::vector<SuiteFile> files = SuiteFiles("n_");
  ASSERT_GT(files.size(), 150u);
  for (const SuiteFile& file : files) {
    EXPECT_EQ(Read(file.body, GetParam()).result, Result::Refused) << file.name;
  }
}

// A valid file is read when it is an object (or null) that fits Input, and
// refused when it is another value or an object whose Input member has a
// value of the wrong kind.
TEST_P(JsonTestSuite, FilesThatMustParseAreReadWhenTheyFitInput) {
  const std::vector<SuiteFile> files = SuiteFiles("y_");
  ASSERT_GT(files.size(), 80u);
  for (const SuiteFile& file : files) {
    const boost::json::value value = boost::json::parse(file.body);
    const Outcome outcome = Read(file.body, GetParam());
    if (value.is_null()) {
      EXPECT_EQ(outcome.result, Result::Null) << file.name;
    } else if (!value.is_object()) {
      EXPECT_EQ(outcome.result, Result::Refused) << file.name;
    } else if (const std::string member = InputMemberOf(value.as_object()); !member.empty()) {
      // Read, or refused for that member's value.
      if (outcome.result == Result::Refused) {
        EXPECT_NE(outcome.refusal.find(member), std::string::npos) << file.name << ": " << outcome.refusal;
      } else {
        EXPECT_EQ(outcome.result, Result::Record) << file.name;
      }
    } else {
      ASSERT_EQ(outcome.result, Result::Record) << file.name << ": " << outcome.refusal;
      EXPECT_TRUE(outcome.input->Prefix && outcome.input->Postfix && outcome.input->Lyric) << file.name;
      EXPECT_FALSE(outcome.input->Text) << file.name;
    }
  }
}

// Whatever the reader decides about these, it decides it without crashing
// and whatever the chunks the body arrives in.
TEST(JsonTestSuiteTest, ImplementationDefinedFilesGetTheSameAnswerInAnyChunks) {
  const std::vector<SuiteFile> files = SuiteFiles("i_");
  ASSERT_GT(files.size(), 20u);
  for (const SuiteFile& file : files) {
    EXPECT_EQ(Read(file.body, 1).result, Read(file.body, kWholeBody).result) << file.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, JsonTestSuite, testing::Values(kWholeBody, 1),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 1 ? std::string("ByteByByte") : std::string("Whole");
                         });

}  // namespace
}  // namespace furigana
