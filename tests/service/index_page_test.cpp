/*
 * Tests the built-in index page string: its shape as a single line of printable ASCII joined by
 * single spaces, the markup, style rules and script calls it must contain, and the order of the
 * request members its script writes.
 */
#include "service/index_page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace furigana {
namespace {

// Every byte must lie in 0x20 to 0x7E, which rules out line breaks, tabs and raw non-ASCII, so the
// whole page is one line.
TEST(IndexPageTest, IsOneLineOfPrintableAsciiWithSingleSpaces) {
  const std::string& page = IndexPage();
  for (std::size_t i = 0; i < page.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(page[i]);
    // ASSERT stops at the first bad byte and reports its code and index.
    ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "character " << int(c) << " at " << i;
  }
  EXPECT_EQ(page.find("  "), std::string::npos) << "pieces of the page joined with two spaces";
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html> "));
  EXPECT_TRUE(page.ends_with(" </html>"));
}

// Each listed text must appear verbatim: element ids and placeholders, the three options checked
// by default, the button handlers, the layout rules, the POST to /convert with a JSON
// Content-Type, and the error alerts.
TEST(IndexPageTest, HoldsEveryElementAndTextTheScriptAndUserNeed) {
  const std::vector<std::string_view> required = {
      R"(<meta charset="utf-8">)",
      "<title>Zuvky Service</title>",
      "<h1>Zuvky Service</h1> <hr>",
      R"(<textarea id="input" placeholder="Input text here..."></textarea>)",
      R"(Prefix <input type="checkbox" id="prefix" checked>)",
      R"(Postfix <input type="checkbox" id="postfix" checked>)",
      R"(Lyric <input type="checkbox" id="lyric" checked>)",
      R"-(<button class="button" onclick="send()">Send</button>)-",
      R"(<textarea id="output" placeholder="Output text here!" readonly></textarea>)",
      R"(Missing Count: <span id="count">N/A</span>)",
      R"-(<button class="button" onclick="copy()">Copy</button>)-",
      "* { box-sizing: border-box; }",
      ".button { float: right; }",
      ".column { float: left; width: 50%; padding: 10px; }",
      R"(.row:after { content: ""; display: table; clear: both; })",
      "@media screen and (max-width: 600px) { .column { width: 100%; } }",
      "textarea { min-height: 300px; width: 100%; }",
      R"(xhr.open("POST", "/convert", true);)",
      R"(xhr.setRequestHeader("Content-Type", "application/json;charset=UTF-8");)",
      "input.value.trim()",
      R"(alert("Error: " + response.Code);)",
      R"(alert("Invalid response from server");)",
      R"(document.execCommand("copy");)",
  };
  const std::string& page = IndexPage();
  for (std::string_view text : required) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

// The first "Prefix", "Postfix", "Lyric" and "Text" members must each appear after the one before,
// in that order.
TEST(IndexPageTest, RequestMembersFollowTheRecordOrder) {
  const std::string& page = IndexPage();
  std::size_t previous = 0;
  for (std::string_view member : {R"("Prefix": )", R"("Postfix": )", R"("Lyric": )", R"("Text": )"}) {
    const std::size_t at = page.find(member);
    ASSERT_NE(at, std::string::npos) << member;
    EXPECT_GT(at, previous) << member;
    previous = at;
  }
}

}  // namespace
}  // namespace furigana
