#pragma once

// A real, tiny llama-architecture GGUF model written with the library's own GGUF
// writer, so that engine tests load, tokenise, decode and sample for real in
// milliseconds. Random weights from a fixed seed: the output is noise, but the
// same options always give the same file.

#include <cstdint>
#include <string>
#include <vector>

namespace corvelle::test {

enum class TinyTensorType { F32, F16, Q8_0 };

struct TinyGgufOptions {
  int layers = 2;
  int embeddingWidth = 64;
  int heads = 4;
  int kvHeads = 2;
  int feedForwardWidth = 128;
  int contextLength = 512;
  // 2-D weights; norms stay F32. Q8_0 needs the embedding and feed-forward
  // widths to be multiples of 32.
  TinyTensorType tensorType = TinyTensorType::F32;
  uint64_t seed = 42;
  std::string name = "corvelle-tiny";
  // Stored as tokenizer.chat_template when not empty.
  std::string chatTemplate;
  // When not empty, the model ignores its context and recites these tokens: after any
  // token outside the list it predicts script[0], after script[i] script[i + 1], after
  // the last one </s>. The tokens must differ from each other and number fewer than
  // embeddingWidth; the extra pieces below may be among them, so a script can recite whole
  // words. (The layers add nothing; each token's embedding picks its successor.)
  std::vector<int> script;
  // Further normal tokens after the merges, each scored below the one before.
  std::vector<std::string> extraPieces;
};

// The vocabulary: <unk>, <s>, </s>, the 256 byte tokens <0x00>..<0xFF>, then
// "▁" and a few merges ("▁the" among them). Any text tokenises through the bytes.
// Byte b is token kTinyFirstByteToken + b.
inline constexpr int kTinyUnkToken = 0;
inline constexpr int kTinyBosToken = 1;
inline constexpr int kTinyEosToken = 2;
inline constexpr int kTinyFirstByteToken = 3;
int tinyGgufVocabSize();

// Number of weights the options describe (what the loader reports as parameters).
uint64_t tinyGgufParameterCount(const TinyGgufOptions& opts);

// Writes the model to `path` (through a temporary file and a rename). On bad
// options or an I/O failure returns false and says why in *error (if given).
bool writeTinyGguf(const std::string& path, const TinyGgufOptions& opts, std::string* error);

// The default model, written once per test process into a private temp folder
// that is removed at exit. Throws std::runtime_error if it cannot be written.
std::string tinyGgufPath();

}  // namespace corvelle::test
