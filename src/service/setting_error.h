#pragma once

#include <stdexcept>
#include <string_view>

namespace furigana {

// A setting that the service cannot start with. what() is the whole message
// for the user, who sees it on standard error:
//   "Setting '<setting>': '<value>' <problem>. Expected <expected>."
// `expected` says what would do and ends with an example the user can copy,
// such as "http://host:port, for example http://localhost:5000". Nothing of
// the code (types, functions, source paths) belongs in any part.
class SettingError : public std::runtime_error {
 public:
  SettingError(std::string_view setting, std::string_view value, std::string_view problem,
               std::string_view expected);
};

}  // namespace furigana
