/*
 * Resolves a C++ type to its JSON contract by scanning a fixed table of five entries, and resolves
 * a JSON name to one of a record's members.
 */
#include "service/json_records.h"

#include <boost/beast/core/string.hpp>

namespace furigana {
namespace {

constexpr const JsonTypeInfo* kContracts[] = {
    &Metadata::kInput, &Metadata::kOutput, &Metadata::kBoolean, &Metadata::kInt32, &Metadata::kString,
};

}  // namespace

const JsonTypeInfo* Metadata::GetTypeInfo(const std::type_info& type) {
  for (const JsonTypeInfo* contract : kContracts) {
    if (*contract->Type == type) return contract;
  }
  return nullptr;
}

const JsonMemberInfo* FindMemberIgnoringCase(const JsonTypeInfo& record, std::string_view name) {
  for (const JsonMemberInfo& member : record.Members) {
    // Members are scanned in declaration order, so the first case-insensitive match wins.
    if (boost::beast::iequals(member.Name, name)) return &member;
  }
  return nullptr;
}

}  // namespace furigana
