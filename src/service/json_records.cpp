#include "service/json_records.h"

namespace furigana {
namespace {

constexpr const JsonTypeInfo* kContracts[] = {
    &Metadata::kInput, &Metadata::kOutput, &Metadata::kBoolean, &Metadata::kInt32, &Metadata::kString,
};

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

const JsonTypeInfo* Metadata::GetTypeInfo(const std::type_info& type) {
  for (const JsonTypeInfo* contract : kContracts) {
    if (*contract->Type == type) return contract;
  }
  return nullptr;
}

const JsonMemberInfo* FindMemberIgnoringCase(const JsonTypeInfo& record, std::string_view name) {
  for (const JsonMemberInfo& member : record.Members) {
    if (EqualsIgnoringAsciiCase(member.Name, name)) return &member;
  }
  return nullptr;
}

}  // namespace furigana
