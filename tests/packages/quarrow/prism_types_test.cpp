// The prism weight types: bit layouts, reference quantisers, the type table, file
// types and the diagnosis of files in the old group-128-as-Q2_0 layout.

#include "prism_test_files.h"

#include "prism/prism_trits.h"

#include "ggml-quants.h"
#include "ggml.h"
#include "gguf.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using corvelle::test::LogCapture;
using quarrow::tools::ConvertOptions;
using quarrow::tools::WeightType;

namespace {

// Prints the bytes in memory order, high digit first. A little-endian fp16 scale therefore appears
// swapped: 2.0 is 0x4000 and prints as "0040".
std::string hex(const void* data, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string repeat(const std::string& byteHex, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += byteHex;
  return out;
}

std::vector<float> filled(float v) { return std::vector<float>(128, v); }

}  // namespace

TEST(PrismTypes, TypeTableHasTheTwoTypesAndEmptyIdsBetween) {
  // The count is one more than the highest id. PQ2_0 has id 142, so PTQ1_0 takes 143, the last
  // one.
  EXPECT_EQ(LM_GGML_TYPE_COUNT, 144);
  struct Row {
    lm_ggml_type type;
    const char* name;
    size_t bytes;
  };
  // A block holds 128 weights. PQ2_0 takes 2 bytes of scale and 128 × 2 bits = 32 bytes of codes,
  // 34 in all. PTQ1_0 takes 26 bytes of packed trits and 2 of scale, 28 in all.
  for (const Row& r : {Row{LM_GGML_TYPE_PQ2_0, "pq2_0", 34}, Row{LM_GGML_TYPE_PTQ1_0, "ptq1_0", 28}}) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(lm_ggml_type_name(r.type), r.name);
    EXPECT_EQ(lm_ggml_blck_size(r.type), 128);
    EXPECT_EQ(lm_ggml_type_size(r.type), r.bytes);
    EXPECT_TRUE(lm_ggml_is_quantized(r.type));
    EXPECT_EQ(lm_ggml_row_size(r.type, 512), 4 * r.bytes);
  }
  // The ids in the gap have no type, and a block size of 0 marks them as empty.
  for (int id = 43; id <= 141; ++id) EXPECT_EQ(lm_ggml_blck_size(static_cast<lm_ggml_type>(id)), 0) << id;
}

// The bytes of whole blocks, as the file format fixes them.
TEST(PrismTypes, GoldenBlocks) {
  std::vector<float> mixed(128, 0.0f);
  mixed[0] = 2.0f;   // amax: scale 2.0
  mixed[1] = 1.0f;   // 0.5 rounds away from zero: +1, code 2
  mixed[2] = -1.0f;  // -0.5 → -1, code 0
  struct Case {
    const char* name;
    lm_ggml_type type;
    std::vector<float> input;
    std::string bytes;
    std::vector<float> expectFirst;  // dequantised leading weights
  };
  // In the mixed case the first four codes are 2, 2, 0 and 1, lowest bits first: 2 + 2·4 + 0·16 +
  // 1·64 = 74, or 4A. A PTQ1_0 byte is its base-3 value times 256/243, rounded up: five trits of 1
  // make 121, giving 128 or 80. The last two trit bytes hold four trits with an empty fifth place:
  // 1,1,1,1,0 makes 120, giving 127 or 7F.
  const Case cases[] = {
      {"pq2_0 zeros", LM_GGML_TYPE_PQ2_0, filled(0.0f), "0000" + repeat("55", 32), {0, 0, 0}},
      {"pq2_0 mixed",
       LM_GGML_TYPE_PQ2_0,
       mixed,
       "0040"
       "4A" +
           repeat("55", 31),
       {2, 2, -2, 0}},
      {"ptq1_0 zeros",
       LM_GGML_TYPE_PTQ1_0,
       filled(0.0f),
       repeat("80", 24) + "7F7F"
                          "0000",
       {0, 0}},
      {"ptq1_0 all +",
       LM_GGML_TYPE_PTQ1_0,
       filled(1.5f),
       repeat("FF", 24) + "FDFD"
                          "003E",
       {1.5f, 1.5f}},
      {"ptq1_0 all -",
       LM_GGML_TYPE_PTQ1_0,
       filled(-1.5f),
       repeat("00", 24) + "0000"
                          "003E",
       {-1.5f, -1.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(lm_ggml_type_size(c.type));
    // Both directions go through the type table, so a wrong function registered for a type fails
    // here as well.
    lm_ggml_get_type_traits(c.type)->from_float_ref(c.input.data(), block.data(), 128);
    EXPECT_EQ(hex(block.data(), block.size()), c.bytes);
    std::vector<float> back(128);
    lm_ggml_get_type_traits(c.type)->to_float(block.data(), back.data(), 128);
    for (size_t i = 0; i < c.expectFirst.size(); ++i) EXPECT_EQ(back[i], c.expectFirst[i]) << i;
  }
}

TEST(PrismTypes, Pq2CodeThreeIsTwiceTheScale) {
  // Codes 0, 1 and 2 stand for -1, 0 and +1 times the scale, and code 3 continues the row with +2.
  // With every bit set and a scale of 0.75, each weight reads as 1.5.
  block_pq2_0 b{};
  b.d = lm_ggml_fp32_to_fp16(0.75f);
  std::memset(b.qs, 0xFF, sizeof b.qs);
  std::vector<float> out(128);
  dequantize_row_pq2_0(&b, out.data(), 128);
  for (float v : out) ASSERT_EQ(v, 1.5f);
}

TEST(PrismTypes, TritBytesRoundTripEveryCombination) {
  for (int count : {5, 4}) {
    // Three to the power of five is 243 and to the power of four is 81, so the loop covers every
    // combination.
    const int combos = count == 5 ? 243 : 81;
    for (int v = 0; v < combos; ++v) {
      uint8_t t[5] = {};
      // Writes the base-3 digits of `v` from the last place back, so t[0] is the most significant.
      // For v = 5 and five trits this gives 0, 0, 0, 1, 2.
      for (int i = count - 1, x = v; i >= 0; --i, x /= 3) t[i] = static_cast<uint8_t>(x % 3);
      const uint8_t q = prism::encodeTrits(t, count);
      for (int n = 0; n < count; ++n) ASSERT_EQ(prism::decodeTrit(q, n), t[n]) << count << " trits, value " << v;
    }
  }
}

// Each weight lands in the byte and trit position of the layout table.
TEST(PrismTypes, PtqWeightPlacementFollowsTheLayout) {
  std::vector<float> x(128);
  // Gives -1, 0 or 1. The e / 5 term breaks the plain period of three, so that weights put in the
  // wrong place are more likely to show.
  for (int e = 0; e < 128; ++e) x[e] = static_cast<float>((e * 7 + e / 5) % 3 - 1);
  x[0] = 1.0f;  // scale 1
  block_ptq1_0 b{};
  quantize_row_ptq1_0_ref(x.data(), &b, 128);
  for (int e = 0; e < 128; ++e) {
    uint8_t byte;
    int pos;
    // Weights are spread across the bytes, not packed in sequence. The first 80 fill 16 bytes of
    // five trits, the next 40 fill 8 bytes of five and the last 8 fill 2 bytes of four. Weights 85
    // and 93, for example, share byte 21 at positions 0 and 1.
    if (e < 80) {
      byte = b.qs[e % 16];
      pos = e / 16;
    } else if (e < 120) {
      byte = b.qs[16 + (e - 80) % 8];
      pos = (e - 80) / 8;
    } else {
      byte = b.qh[(e - 120) % 2];
      pos = (e - 120) / 2;
    }
    // Multiplying by 3^pos and keeping the low 8 bits removes the earlier trits; times 3 and
    // shifted by 8, the rest gives the trit wanted. For byte 255 at position 1: 765 is cut to 253,
    // and 759 >> 8 is 2, meaning +1.
    const uint8_t m = static_cast<uint8_t>(byte * static_cast<int>(std::pow(3, pos)));
    EXPECT_EQ((m * 3) >> 8, static_cast<int>(x[e]) + 1) << "weight " << e;
  }
}

TEST(PrismTypes, QuantiseDequantiseStaysWithinHalfAStep) {
  // The fixed seed gives the same weights on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  std::vector<float> x(128 * 16);
  for (float& v : x) v = dist(rng);
  for (lm_ggml_type type : {LM_GGML_TYPE_PQ2_0, LM_GGML_TYPE_PTQ1_0}) {
    SCOPED_TRACE(lm_ggml_type_name(type));
    std::vector<uint8_t> q(lm_ggml_row_size(type, static_cast<int64_t>(x.size())));
    lm_ggml_get_type_traits(type)->from_float_ref(x.data(), q.data(), static_cast<int64_t>(x.size()));
    std::vector<float> back(x.size());
    lm_ggml_get_type_traits(type)->to_float(q.data(), back.data(), static_cast<int64_t>(x.size()));
    for (size_t blk = 0; blk < x.size() / 128; ++blk) {
      // Taken for each block separately, because every block of 128 weights carries its own scale.
      float amax = 0;
      for (int j = 0; j < 128; ++j) amax = std::max(amax, std::fabs(x[blk * 128 + j]));
      // the levels are 0 and ±d, d being amax rounded to fp16
      const float bound = 0.5f * amax * (1.0f + 1.0f / 1024) + 1e-9f;
      for (int j = 0; j < 128; ++j) ASSERT_LE(std::fabs(back[blk * 128 + j] - x[blk * 128 + j]), bound);
    }
  }
}

TEST(PrismTypes, PartialBlockIsNotWritten) {
  // 200 weights are one whole block and 72 left over. The buffer has room for two blocks, and its
  // 0xAB filling shows whether anything is written after the first.
  std::vector<float> x(200, 0.25f);
  std::vector<uint8_t> out(2 * sizeof(block_pq2_0), 0xAB);
  quantize_row_pq2_0_ref(x.data(), reinterpret_cast<block_pq2_0*>(out.data()), 200);
  EXPECT_NE(out[0], 0xAB);
  for (size_t i = sizeof(block_pq2_0); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << i;
}

TEST(PrismTypes, ChunkQuantiserMatchesTheReferenceAndIgnoresImportance) {
  // Each row of 256 is two whole blocks, so quantising row by row must give the same bytes as one
  // reference call over all 768 weights.
  const int64_t rows = 3, cols = 256;
  std::vector<float> x(rows * cols), importance(cols, 2.0f);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.37f);
  for (lm_ggml_type type : {LM_GGML_TYPE_PQ2_0, LM_GGML_TYPE_PTQ1_0}) {
    SCOPED_TRACE(lm_ggml_type_name(type));
    const size_t size = lm_ggml_row_size(type, cols) * rows;
    std::vector<uint8_t> ref(size), plain(size), weighted(size);
    lm_ggml_get_type_traits(type)->from_float_ref(x.data(), ref.data(), rows * cols);
    // The return value is the number of bytes written, here for all three rows.
    EXPECT_EQ(lm_ggml_quantize_chunk(type, x.data(), plain.data(), 0, rows, cols, nullptr), size);
    EXPECT_EQ(lm_ggml_quantize_chunk(type, x.data(), weighted.data(), 0, rows, cols, importance.data()), size);
    EXPECT_EQ(plain, ref);
    EXPECT_EQ(weighted, ref);
  }
}

TEST(PrismTypes, RowValidationRejectsNonFiniteScales) {
  struct Case {
    uint16_t scale;
    const char* message;
  };
  // 0x7C00 is infinity in fp16 and 0x7E00 is a NaN.
  for (const Case& c : {Case{0x7C00, "found inf value at block 1"}, Case{0x7E00, "found nan value at block 1"}}) {
    for (lm_ggml_type type : {LM_GGML_TYPE_PQ2_0, LM_GGML_TYPE_PTQ1_0}) {
      std::vector<float> x(256, 0.5f);
      std::vector<uint8_t> q(lm_ggml_row_size(type, 256));
      lm_ggml_quantize_chunk(type, x.data(), q.data(), 0, 1, 256, nullptr);
      // The untouched data must pass first, so that the later rejection can be put down to the
      // changed scale.
      EXPECT_TRUE(lm_ggml_validate_row_data(type, q.data(), q.size()));
      const size_t second = lm_ggml_type_size(type);
      // The scale comes first in a PQ2_0 block but after the 26 trit bytes in a PTQ1_0 block. The
      // second block is the one changed, so the message must name block 1, counting from zero.
      const size_t dOffset = type == LM_GGML_TYPE_PQ2_0 ? 0 : 26;
      std::memcpy(q.data() + second + dOffset, &c.scale, 2);
      testing::internal::CaptureStderr();
      EXPECT_FALSE(lm_ggml_validate_row_data(type, q.data(), q.size()));
      EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.message;
    }
  }
}

TEST(PrismTypes, FileTypeNames) {
  struct Case {
    int ftype;
    const char* name;
  };
  // 1024 is the flag for a guessed file type. It adds the "(guessed)" prefix and leaves the rest
  // of the name as it is.
  const Case cases[] = {
      {141, "PQ2_0 - 2.13 bpw (group 128)"},
      {142, "PQ2_0 - 2.13 bpw (group 128, legacy ftype)"},
      {143, "PTQ1_0 - 1.75 bpw ternary (group 128)"},
      {141 + 1024, "(guessed) PQ2_0 - 2.13 bpw (group 128)"},
      {143 + 1024, "(guessed) PTQ1_0 - 1.75 bpw ternary (group 128)"},
  };
  for (const Case& c : cases) EXPECT_STREQ(llama_ftype_name(static_cast<llama_ftype>(c.ftype)), c.name);
}

// Without general.file_type the loader names the file after its most frequent type.
TEST(PrismTypes, MissingFileTypeIsGuessedFromTheTensors) {
  struct Case {
    WeightType type;
    int ftype;
    const char* name;
  };
  // 141 and 143 are below 1024, so the OR gives the same numbers as adding: 1165 and 1167.
  for (const Case& c : {Case{WeightType::PQ2_0, 141 | 1024, "(guessed) PQ2_0 - 2.13 bpw (group 128)"},
                        Case{WeightType::PTQ1_0, 143 | 1024, "(guessed) PTQ1_0 - 1.75 bpw ternary (group 128)"}}) {
    ConvertOptions o;
    o.weightType = c.type;
    const std::string file = corvelle::test::prismScratchPath("no-ftype.gguf");
    corvelle::test::rewriteGguf(corvelle::test::prismModel(o), file,
                                [](lm_gguf_context* g) { lm_gguf_remove_key(g, "general.file_type"); });
    llama_model* model = llama_model_load_from_file(file.c_str(), llama_model_default_params());
    ASSERT_NE(model, nullptr);
    const llama_ftype ftype = llama_model_ftype(model);
    char desc[256];
    llama_model_desc(model, desc, sizeof desc);
    // The file type and description have been copied out by now, so the model can be freed before
    // the checks.
    llama_model_free(model);
    EXPECT_EQ(ftype, c.ftype);
    EXPECT_NE(std::string(desc).find(c.name), std::string::npos) << desc;
  }
}

TEST(PrismTypes, LegacyGroup128DataUnderQ2IdIsDiagnosedNotRead) {
  ConvertOptions legacy;
  legacy.weightType = WeightType::PQ2_0;
  legacy.legacyTypeId = true;
  const std::string file = corvelle::test::prismModel(legacy);
  // Must be in place before the load, since the diagnosis exists only as log lines written while
  // the file is read.
  LogCapture log;
  llama_model_params p = llama_model_default_params();
  EXPECT_EQ(llama_model_load_from_file(file.c_str(), p), nullptr);
  const std::string text = log.text();
  const size_t offset = text.find("has offset");
  const size_t first = text.find(
      "lm_gguf_init_from_reader: this file matches the legacy Prism Q2_0 layout (group size 128 "
      "stored as ggml type id 42), but this build reads Q2_0 as the official group-64 format");
  const size_t second = text.find(
      "lm_gguf_init_from_reader: you are probably using the wrong GGUF: use the PQ2_0 version "
      "of this model (ggml type id 142) or download the group-64 Q2_0 file");
  const size_t failed = text.find("lm_gguf_init_from_reader: failed to read tensor data");
  // These are ASSERTs because npos is the largest size_t: a missing line would otherwise take part
  // in the order checks below as if it came last.
  ASSERT_NE(offset, std::string::npos) << text;
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  // The order matters to whoever reads the log: the bad offset, then its likely cause, then the
  // advice and last the general failure.
  EXPECT_LT(offset, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, failed);
}

// The counterpart of the legacy case: a real group-64 file must load and must not set off the
// warning.
TEST(PrismTypes, GenuineGroup64Q2FileLoadsWithoutTheDiagnosis) {
  ConvertOptions q2;
  q2.weightType = WeightType::Q2_0;
  LogCapture log;
  llama_model* model = llama_model_load_from_file(corvelle::test::prismModel(q2).c_str(), llama_model_default_params());
  ASSERT_NE(model, nullptr);
  llama_model_free(model);
  EXPECT_EQ(log.text().find("legacy Prism"), std::string::npos);
}
