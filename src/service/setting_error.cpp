/*
 * Builds a SettingError's one-line message from its four parts and hands it to std::runtime_error,
 * so what() is the finished text.
 */
#include "service/setting_error.h"

#include <string>

namespace furigana {
namespace {

// The parts are joined with no checks; for example setting "Urls", value "x", problem "is not a
// url" and expected "a url" give "Setting 'Urls': 'x' is not a url. Expected a url."
std::string Compose(std::string_view setting, std::string_view value, std::string_view problem,
                    std::string_view expected) {
  std::string message = "Setting '";
  message += setting;
  message += "': '";
  message += value;
  message += "' ";
  message += problem;
  message += ". Expected ";
  message += expected;
  message += ".";
  return message;
}

}  // namespace

SettingError::SettingError(std::string_view setting, std::string_view value, std::string_view problem,
                           std::string_view expected)
    : std::runtime_error(Compose(setting, value, problem, expected)) {}

}  // namespace furigana
