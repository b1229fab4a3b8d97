#pragma once

#include <algorithm>
#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

namespace furigana {

// Request record of "/convert". A flag the body leaves out stays true.
struct Input {
  bool Prefix = true;
  bool Postfix = true;
  bool Lyric = true;
  std::optional<std::u16string> Text;
};

// Response record of "/convert". Code is the number of "()" left, or -1 when
// the conversion of a line failed.
struct Output {
  std::int32_t Code = 0;
  std::optional<std::u16string> Text;
};

// The JSON form that a contract gives its values.
enum class JsonKind : std::uint8_t {
  Object,   // a record: an object of its members
  Boolean,  // the literals true and false
  Int32,    // a number without fraction or exponent
  String,   // a string, or null for an absent string
};

// One member of a record's contract. The record is passed type-erased; only
// the accessor pair that matches ValueKind is set.
struct JsonMemberInfo {
  std::string_view Name;
  JsonKind ValueKind;
  bool (*GetBoolean)(const void* record) = nullptr;
  void (*SetBoolean)(void* record, bool value) = nullptr;
  std::int32_t (*GetInt32)(const void* record) = nullptr;
  void (*SetInt32)(void* record, std::int32_t value) = nullptr;
  // Strings are read by reference and stored by move: a text can be 30 MB.
  const std::optional<std::u16string>& (*GetString)(const void* record) = nullptr;
  void (*SetString)(void* record, std::optional<std::u16string>&& value) = nullptr;
};

// The contract of one type: for a record its creator and its members in
// declaration order; for a scalar only its kind.
struct JsonTypeInfo {
  const std::type_info* Type;
  std::string_view Name;
  JsonKind Kind;
  std::any (*Create)() = nullptr;
  std::span<const JsonMemberInfo> Members = {};
};

namespace json_contract {

template <class Record, bool Record::*Field>
constexpr JsonMemberInfo BooleanMember(std::string_view name) {
  return {.Name = name,
          .ValueKind = JsonKind::Boolean,
          .GetBoolean = [](const void* r) { return static_cast<const Record*>(r)->*Field; },
          .SetBoolean = [](void* r, bool v) { static_cast<Record*>(r)->*Field = v; }};
}

template <class Record, std::int32_t Record::*Field>
constexpr JsonMemberInfo Int32Member(std::string_view name) {
  return {.Name = name,
          .ValueKind = JsonKind::Int32,
          .GetInt32 = [](const void* r) { return static_cast<const Record*>(r)->*Field; },
          .SetInt32 = [](void* r, std::int32_t v) { static_cast<Record*>(r)->*Field = v; }};
}

template <class Record, std::optional<std::u16string> Record::*Field>
constexpr JsonMemberInfo StringMember(std::string_view name) {
  return {.Name = name,
          .ValueKind = JsonKind::String,
          .GetString = [](const void* r) -> const std::optional<std::u16string>& {
            return static_cast<const Record*>(r)->*Field;
          },
          .SetString = [](void* r, std::optional<std::u16string>&& v) {
            static_cast<Record*>(r)->*Field = std::move(v);
          }};
}

inline constexpr JsonMemberInfo kInputMembers[] = {
    BooleanMember<Input, &Input::Prefix>("Prefix"),
    BooleanMember<Input, &Input::Postfix>("Postfix"),
    BooleanMember<Input, &Input::Lyric>("Lyric"),
    StringMember<Input, &Input::Text>("Text"),
};

inline constexpr JsonMemberInfo kOutputMembers[] = {
    Int32Member<Output, &Output::Code>("Code"),
    StringMember<Output, &Output::Text>("Text"),
};

}  // namespace json_contract

// The service's registry of JSON contracts: Input, Output, bool, int32_t and
// std::u16string, fixed when the program is built.
class Metadata {
 public:
  static constexpr JsonTypeInfo kInput{.Type = &typeid(Input),
                                       .Name = "Input",
                                       .Kind = JsonKind::Object,
                                       .Create = [] { return std::any(Input{}); },
                                       .Members = json_contract::kInputMembers};
  static constexpr JsonTypeInfo kOutput{.Type = &typeid(Output),
                                        .Name = "Output",
                                        .Kind = JsonKind::Object,
                                        .Create = [] { return std::any(Output{}); },
                                        .Members = json_contract::kOutputMembers};
  static constexpr JsonTypeInfo kBoolean{.Type = &typeid(bool), .Name = "Boolean", .Kind = JsonKind::Boolean};
  static constexpr JsonTypeInfo kInt32{.Type = &typeid(std::int32_t), .Name = "Int32", .Kind = JsonKind::Int32};
  static constexpr JsonTypeInfo kString{.Type = &typeid(std::u16string), .Name = "String", .Kind = JsonKind::String};

  // The contract of type, or nullptr for any type outside the five.
  static const JsonTypeInfo* GetTypeInfo(const std::type_info& type);

  template <class T>
  static const JsonTypeInfo* GetTypeInfo() {
    return GetTypeInfo(typeid(T));
  }
};

// The member of a record whose name equals name without regard to ASCII case,
// or nullptr. Letters outside ASCII must match exactly.
const JsonMemberInfo* FindMemberIgnoringCase(const JsonTypeInfo& record, std::string_view name);

// Length of the longest member name of a record; a JSON name longer than this
// cannot match, so a reader need not keep more of it.
constexpr std::size_t LongestMemberName(const JsonTypeInfo& record) {
  std::size_t longest = 0;
  for (const JsonMemberInfo& member : record.Members) longest = std::max(longest, member.Name.size());
  return longest;
}

}  // namespace furigana
