#pragma once

#include <string>
#include <string_view>

#include "service/json_records.h"

namespace furigana {

// Appends the compact JSON of an Output to out (straight into the response
// buffer): {"Code":N,"Text":"..."}, with null for an absent Text.
void WriteOutputJson(const Output& output, std::string& out);

// Appends the compact JSON of any record that Metadata holds a contract for;
// record points at an object of contract's type.
void WriteRecordJson(const JsonTypeInfo& contract, const void* record, std::string& out);

// Appends text as a quoted JSON string. Text stays raw UTF-8 except the
// characters a browser or an older client could mistake: quote, backslash,
// controls, spaces other than U+0020, line and paragraph separators, the
// byte order mark, private-use and unassigned code points (as \uXXXX),
// characters above U+FFFF (as escaped surrogate pairs) and unpaired
// surrogates (as \uFFFD).
void WriteJsonString(std::u16string_view text, std::string& out);

}  // namespace furigana
