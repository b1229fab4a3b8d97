#include "service/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "platform/text.h"
#include "unicode_tables.h"  // generated at build time from UnicodeData.txt

namespace furigana {
namespace {

struct CodeRange {
  char16_t First;
  char16_t Last;
};

// BMP code points written as escapes; code points that Unicode leaves
// unassigned join them from the generated table.
constexpr CodeRange kEscapedRanges[] = {
    {0x0000, 0x001F},  // C0 controls
    {u'"', u'"'},
    {u'\\', u'\\'},
    {0x007F, 0x009F},  // DEL and C1 controls
    {0x00A0, 0x00A0},  // no-break space
    {0x1680, 0x1680},  // Ogham space mark
    {0x2000, 0x200A},  // en quad to hair space
    {0x2028, 0x2029},  // line and paragraph separators, which end a JavaScript string
    {0x202F, 0x202F},  // narrow no-break space
    {0x205F, 0x205F},  // medium mathematical space
    {0x3000, 0x3000},  // ideographic space
    {0xD800, 0xDFFF},  // surrogates: written as escaped pairs, or replaced when unpaired
    {0xE000, 0xF8FF},  // private use
    {0xFEFF, 0xFEFF},  // byte order mark
};

using CodePointBits = std::array<std::uint64_t, 0x10000 / 64>;

constexpr CodePointBits BuildEscapeBits() {
  CodePointBits bits = unicode::kUnassignedBmpBits;
  for (const CodeRange& range : kEscapedRanges) {
    for (std::uint32_t c = range.First; c <= range.Last; ++c) bits[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  return bits;
}

constexpr CodePointBits kEscapeBits = BuildEscapeBits();

bool NeedsEscape(char16_t c) { return (kEscapeBits[c >> 6] >> (c & 63)) & 1; }

// The second character of a two-character escape, or 0 for one written as \uXXXX.
char ShortEscape(char16_t c) {
  switch (c) {
    case u'"': return '"';
    case u'\\': return '\\';
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    default: return 0;
  }
}

constexpr std::size_t kMaxBytesPerUnit = 6;  // \uXXXX; a pair is two units and twelve bytes
constexpr std::size_t kMaxRawBytesPerUnit = 3;  // UTF-8 of a BMP character
constexpr std::size_t kChunkUnits = 4096;

// Room a chunk of units asks for: a pair starting in its last unit takes the
// low half from the next chunk.
constexpr std::size_t ChunkBytes(std::size_t units) { return (units + 1) * kMaxBytesPerUnit; }

char* WriteUnicodeEscape(char16_t c, char* p) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHexDigits[(c >> 12) & 0xF];
  p[3] = kHexDigits[(c >> 8) & 0xF];
  p[4] = kHexDigits[(c >> 4) & 0xF];
  p[5] = kHexDigits[c & 0xF];
  return p + 6;
}

// Room that WriteJsonString may ask for at once for a text of this many units.
constexpr std::size_t JsonStringRoom(std::size_t units) {
  const std::size_t quotes = 2;
  return kMaxRawBytesPerUnit * units + ChunkBytes(std::min(units, kChunkUnits)) + quotes;
}

// Writes text[i, end) at p; a surrogate pair starting at end - 1 takes its
// low half from past end. Gives the index after the last unit written.
std::size_t WriteUnits(std::u16string_view text, std::size_t i, std::size_t end, char*& p) {
  char* out = p;
  while (i < end) {
    const char16_t c = text[i];
    // Kana, kanji and brackets, most of any answer, before everything else.
    if (!NeedsEscape(c)) {
      out = EncodeUtf8(c, out);
      ++i;
    } else if (IsSurrogatePairAt(text, i)) {
      out = WriteUnicodeEscape(text[i + 1], WriteUnicodeEscape(c, out));
      i += 2;
    } else if (IsSurrogate(c)) {
      out = WriteUnicodeEscape(static_cast<char16_t>(kReplacementCharacter), out);
      ++i;
    } else if (const char escape = ShortEscape(c)) {
      out[0] = '\\';
      out[1] = escape;
      out += 2;
      ++i;
    } else {
      out = WriteUnicodeEscape(c, out);
      ++i;
    }
  }
  p = out;
  return i;
}

void WriteMemberValue(const JsonMemberInfo& member, const void* record, std::string& out) {
  switch (member.ValueKind) {
    case JsonKind::Boolean:
      out.append(member.GetBoolean(record) ? "true" : "false");
      return;
    case JsonKind::Int32: {
      char digits[16];
      const auto result = std::to_chars(digits, digits + sizeof digits, member.GetInt32(record));
      out.append(digits, result.ptr);
      return;
    }
    case JsonKind::String: {
      const std::optional<std::u16string>& text = member.GetString(record);
      if (text) {
        WriteJsonString(*text, out);
      } else {
        out.append("null");
      }
      return;
    }
    case JsonKind::Object:
      break;
  }
  throw std::logic_error("no record contract nests another record");
}

}  // namespace

void WriteJsonString(std::u16string_view text, std::string& out) {
  // One allocation when the text needs no escapes; escapes grow the buffer
  // geometrically as chunks ask for room.
  out.reserve(out.size() + JsonStringRoom(text.size()));
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t chunk_end = std::min(text.size(), i + kChunkUnits);
    const std::size_t base = out.size();
    out.resize(base + ChunkBytes(chunk_end - i));
    char* const begin = out.data() + base;
    char* p = begin;
    i = WriteUnits(text, i, chunk_end, p);
    out.resize(base + static_cast<std::size_t>(p - begin));
  }
  out.push_back('"');
}

void WriteRecordJson(const JsonTypeInfo& contract, const void* record, std::string& out) {
  // Room for the whole record at once: the names and values before a string
  // would otherwise outgrow an empty answer's buffer before the string asks
  // for its own.
  const std::size_t braces = 2;
  const std::size_t quotesColonComma = 4;
  const std::size_t longestScalar = 11;  // -2147483648
  std::size_t room = braces;
  for (const JsonMemberInfo& member : contract.Members) {
    room += member.Name.size() + quotesColonComma;
    const std::optional<std::u16string>* text = member.ValueKind == JsonKind::String ? &member.GetString(record) : nullptr;
    room += text && *text ? JsonStringRoom((*text)->size()) : longestScalar;
  }
  out.reserve(out.size() + room);
  out.push_back('{');
  bool first = true;
  for (const JsonMemberInfo& member : contract.Members) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(member.Name);
    out.append("\":");
    WriteMemberValue(member, record, out);
  }
  out.push_back('}');
}

void WriteOutputJson(const Output& output, std::string& out) { WriteRecordJson(Metadata::kOutput, &output, out); }

}  // namespace furigana
