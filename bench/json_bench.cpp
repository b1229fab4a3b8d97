// JSON body throughput at the server's body limit, measured side by side in
// one run:
//  - the incremental Input reader fed in 64 KiB chunks, against Boost.JSON
//    parsing the same bytes into a document tree (target ratio >= 1.0);
//  - the Output writer on the same text, in MB/s, against Boost.JSON
//    serialising the same text held as UTF-8.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/json_reader.h"
#include "service/json_writer.h"

namespace {

using furigana::Input;
using furigana::InputJsonReader;
using furigana::Output;

constexpr std::size_t kBodyBytes = 30'000'000;  // the server's body limit
constexpr std::size_t kChunkBytes = 64 * 1024;  // what one socket read delivers
constexpr int kRounds = 7;

std::string ReadCorpus() {
  std::ifstream in(ZUVKY_TEST_DATA_DIR "/corpus/bocchan.txt", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The corpus as the inside of a JSON string: line breaks, quotes and
// backslashes escaped, as a browser's JSON.stringify would send them.
std::string EscapeForJson(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

// {"Text":"..."} filled with the corpus, repeated, to exactly kBodyBytes.
std::string MakeBody(const std::string& escaped_corpus) {
  const std::string head = R"({"Prefix":true,"Postfix":true,"Lyric":true,"Text":")";
  const std::string tail = "\"}";
  std::string body = head;
  body.reserve(kBodyBytes);
  while (body.size() + escaped_corpus.size() + tail.size() <= kBodyBytes) body += escaped_corpus;
  // Fill up with whole characters of the corpus's first line, then pad.
  std::size_t i = 0;
  while (body.size() + tail.size() + 4 <= kBodyBytes) {
    const unsigned char lead = static_cast<unsigned char>(escaped_corpus[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (escaped_corpus[i] == '\\') {  // an escape: skip it whole
      i += 2;
      continue;
    }
    body.append(escaped_corpus, i, length);
    i += length;
  }
  body += tail;
  body.append(kBodyBytes - body.size(), ' ');
  return body;
}

template <class F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double MegabytesPerSecond(std::size_t bytes, double seconds) { return bytes / seconds / 1e6; }

}  // namespace

int main() {
  const std::string body = MakeBody(EscapeForJson(ReadCorpus()));

  std::optional<Input> input;
  std::size_t dom_string_bytes = 0;
  double best_reader = 1e9;
  double best_dom = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    best_reader = std::min(best_reader, Seconds([&] {
      InputJsonReader reader;
      for (std::size_t i = 0; i < body.size(); i += kChunkBytes) {
        reader.Write(std::string_view(body).substr(i, kChunkBytes));
      }
      input = reader.Finish();
    }));
    best_dom = std::min(best_dom, Seconds([&] {
      const boost::json::value value = boost::json::parse(body);
      dom_string_bytes = value.as_object().at("Text").as_string().size();
    }));
  }
  if (!input || !input->Text) {
    std::fprintf(stderr, "the reader gave no Text\n");
    return 1;
  }

  const Output output{.Code = 0, .Text = input->Text};
  const boost::json::string utf8_text = boost::json::parse(body).as_object().at("Text").as_string();
  std::string written;
  std::string serialised;
  double best_writer = 1e9;
  double best_serialise = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    best_writer = std::min(best_writer, Seconds([&] {
      written.clear();
      written.shrink_to_fit();
      furigana::WriteOutputJson(output, written);
    }));
    best_serialise = std::min(best_serialise, Seconds([&] { serialised = boost::json::serialize(utf8_text); }));
  }

  std::printf("body: %zu bytes, Text: %zu UTF-16 units (%zu bytes of UTF-8), chunks of %zu bytes, best of %d\n",
              body.size(), input->Text->size(), dom_string_bytes, kChunkBytes, kRounds);
  std::printf("reader (64 KiB chunks)        %8.1f MB/s\n", MegabytesPerSecond(body.size(), best_reader));
  std::printf("boost::json::parse (DOM)      %8.1f MB/s\n", MegabytesPerSecond(body.size(), best_dom));
  std::printf("reader / DOM parse ratio      %8.2f   (target >= 1.0)\n", best_dom / best_reader);
  std::printf("writer (Output JSON)          %8.1f MB/s of JSON (%zu bytes)\n",
              MegabytesPerSecond(written.size(), best_writer), written.size());
  std::printf("boost::json::serialize (UTF-8)%8.1f MB/s of JSON (%zu bytes)\n",
              MegabytesPerSecond(serialised.size(), best_serialise), serialised.size());
  std::printf("writer / serialize ratio      %8.2f\n", best_serialise / best_writer);
  return 0;
}
