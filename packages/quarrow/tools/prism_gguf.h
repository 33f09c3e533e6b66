#pragma once

// Converts a GGUF model (F32, F16 or Q8_0 weights) into a prism model: its 2-D
// weights quantised to one weight type, optionally with Hadamard-folded weights and
// sign vectors. Used by the tests (every prism path runs on a real file) and the
// benchmark; the `prism_convert` program wraps it for the command line.

#include <cstdint>
#include <string>

namespace quarrow::tools {

enum class WeightType { F32, Q8_0, Q4_0, Q2_0, TQ1_0, PQ2_0, PTQ1_0 };

struct HadamardFold {
  // 0 leaves the weights as they are; otherwise a power of two that divides the
  // input width of every folded weight.
  uint32_t blockSize = 0;
  // One random ±1 vector per input width ("explicit"), or none ("identity").
  bool explicitSigns = false;
  uint64_t signSeed = 7;
  // Also store token_embd.weight rotated (a latent table, inverted after lookup).
  bool latentEmbeddings = false;
};

struct ConvertOptions {
  WeightType weightType = WeightType::PQ2_0;
  HadamardFold fold;
  // Write PQ2_0 data under the group-64 Q2_0 type id, as earlier tools did.
  bool legacyTypeId = false;
};

// The llama file type ("general.file_type") of a model made of `type`.
uint32_t fileTypeOf(WeightType type);

// Reads `input` and writes the converted model to `output` (through a temporary
// file and a rename). False with a reason in *error (if given) on bad input or an
// I/O failure; `output` is then left untouched.
bool convertGguf(const std::string& input, const std::string& output, const ConvertOptions& options,
                 std::string* error);

// Parses "pq2_0", "ptq1_0", "q2_0", "tq1_0", "q4_0", "q8_0", "f32"; false for anything else.
bool parseWeightType(const std::string& text, WeightType* type);

}  // namespace quarrow::tools
