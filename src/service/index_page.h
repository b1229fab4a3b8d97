#pragma once

#include <string>

namespace furigana {

// The service's page, answered to every GET "/": one line of ASCII with its
// style sheet and script inline, so the browser fetches nothing else.
const std::string& IndexPage();

}  // namespace furigana
