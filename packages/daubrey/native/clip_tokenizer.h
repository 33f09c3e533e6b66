#pragma once

// The byte-level BPE tokenizer of the SD 1.x text encoder. The vocabulary follows
// from the merge list alone: the 256 byte symbols, the same with the word-end mark,
// one token per merge, then the start and end tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace daubrey {

class ClipTokenizer {
 public:
  static constexpr int kContextLength = 77;
  static constexpr std::size_t kMaxMerges = 262144;

  // From the text of a merges file ("first second" per line; a first line starting
  // with '#' is a version header). Null with a reason when a line is malformed or
  // there are too many.
  static std::optional<ClipTokenizer> fromMergesText(std::string_view text, std::string* error = nullptr);
  // From merge lines already split (GGUF "tokenizer.ggml.merges").
  static std::optional<ClipTokenizer> fromMerges(const std::vector<std::string>& merges, std::string* error = nullptr);

  int32_t vocabSize() const { return static_cast<int32_t>(vocab_.size()); }
  int32_t startToken() const { return vocabSize() - 2; }
  int32_t endToken() const { return vocabSize() - 1; }

  // The BPE tokens of a text (no start or end token).
  std::vector<int32_t> encode(std::string_view text) const;
  // Start token, at most 75 tokens of the text, end token, then the end token as
  // padding up to 77.
  std::vector<int32_t> tokenize77(std::string_view text) const;
  // The text in windows of 77 as tokenize77 lays one out, each holding the next 75 tokens
  // (one window for a text without tokens); at most maxWindows, later tokens dropped.
  std::vector<std::vector<int32_t>> tokenizeWindows(std::string_view text, std::size_t maxWindows) const;

  const std::string& tokenText(int32_t id) const { return vocab_[static_cast<std::size_t>(id)]; }

 private:
  std::vector<std::string> bpe(const std::string& word) const;

  std::vector<std::string> vocab_;
  std::unordered_map<std::string, int32_t> ids_;
  std::unordered_map<std::string, int32_t> ranks_;  // "first second" → rank
  std::string byteSymbol_[256];
};

}  // namespace daubrey
