/*
 * Loads a whole GGUF model into memory, re-encodes its tensors one by one and writes the result as
 * a new file. convertGguf drives the work: it copies the metadata, turns each matrix into floats,
 * rotates the rows if asked, quantises them and keeps the bytes until the write. Rotation has to
 * come before quantisation, and the signs and tensor names it used go into the metadata so that a
 * reader can undo it. Relabelling, when asked for, patches the finished temporary file before the
 * final rename.
 */
#include "prism_gguf.h"

#include "ggml.h"
#include "gguf.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace quarrow::tools {
namespace {

struct GgufDeleter {
  void operator()(lm_gguf_context* c) const { lm_gguf_free(c); }
};
struct GgmlDeleter {
  void operator()(lm_ggml_context* c) const { lm_ggml_free(c); }
};
using GgufPtr = std::unique_ptr<lm_gguf_context, GgufDeleter>;
using GgmlPtr = std::unique_ptr<lm_ggml_context, GgmlDeleter>;

// The result is false in every case, so a caller can report and leave with one return statement.
bool fail(std::string* error, const std::string& why) {
  if (error) *error = "prism_convert: " + why;
  return false;
}

lm_ggml_type ggmlTypeOf(WeightType t) {
  switch (t) {
    case WeightType::F32:
      return LM_GGML_TYPE_F32;
    case WeightType::Q8_0:
      return LM_GGML_TYPE_Q8_0;
    case WeightType::Q4_0:
      return LM_GGML_TYPE_Q4_0;
    case WeightType::Q2_0:
      return LM_GGML_TYPE_Q2_0;
    case WeightType::TQ1_0:
      return LM_GGML_TYPE_TQ1_0;
    case WeightType::PQ2_0:
      return LM_GGML_TYPE_PQ2_0;
    case WeightType::PTQ1_0:
      return LM_GGML_TYPE_PTQ1_0;
  }
  return LM_GGML_TYPE_F32;
}

// splitmix64, the same sequence everywhere
uint64_t nextRandom(uint64_t& state) {
  // The state moves on by a fixed step and the output is mixed from a copy, so the sequence
  // depends on the seed alone.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// x ← H_B (s ⊙ x) per block of B, H normalized; in double so the stored weights carry
// no more rounding than one float conversion.
void rotateRow(float* x, int64_t n, uint32_t b, const std::vector<int32_t>* signs) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[i] = static_cast<double>(x[i]) * (signs ? (*signs)[i] : 1);
  // This scale makes the transform its own inverse. With b = 4 the row (1, 2, 3, 4) becomes (3,
  // -1, 7, -1), then (10, -2, -4, 0), and (5, -1, -2, 0) after scaling by 0.5; rotating that again
  // gives back (1, 2, 3, 4).
  const double scale = 1.0 / std::sqrt(static_cast<double>(b));
  // Needs n to be a multiple of b, or the last block would run past v; convertGguf checks this
  // before calling. With b = 1 there are no passes and only the signs take effect.
  for (int64_t base = 0; base < n; base += b) {
    for (uint32_t len = 1; len < b; len <<= 1)
      for (uint32_t i = 0; i < b; i += 2 * len)
        for (uint32_t j = 0; j < len; ++j) {
          const double u = v[base + i + j], w = v[base + i + len + j];
          v[base + i + j] = u + w;
          v[base + i + len + j] = u - w;
        }
    for (uint32_t i = 0; i < b; ++i) v[base + i] *= scale;
  }
  for (int64_t i = 0; i < n; ++i) x[i] = static_cast<float>(v[i]);
}

// Decodes all elements in one run, so row r starts at r * cols in the result, which is how
// convertGguf addresses it.
std::vector<float> toFloat(const lm_ggml_tensor* t) {
  const int64_t n = lm_ggml_nelements(t);
  std::vector<float> out(static_cast<size_t>(n));
  if (t->type == LM_GGML_TYPE_F32) {
    std::memcpy(out.data(), t->data, out.size() * sizeof(float));
  } else {
    lm_ggml_get_type_traits(t->type)->to_float(t->data, out.data(), n);
  }
  return out;
}

// Rewrites the type id of every tensor of `fromType` in the file's tensor table.
bool relabelTypes(const std::string& path, const lm_gguf_context* meta, lm_ggml_type fromType, uint32_t toId,
                  std::string* error) {
  // Opened for update, so the bytes around each patched id stay as they are.
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return fail(error, "cannot reopen " + path);
  const size_t metaSize = lm_gguf_get_meta_size(meta);
  std::vector<char> head(metaSize);
  bool ok = std::fread(head.data(), 1, metaSize, f) == metaSize;
  for (int64_t i = 0; ok && i < lm_gguf_get_n_tensors(meta); ++i) {
    if (lm_gguf_get_tensor_type(meta, i) != fromType) continue;
    // name (u64 length + bytes), n_dims (u32), ne (u64 each), then the u32 type
    const std::string name = lm_gguf_get_tensor_name(meta, i);
    std::string pattern(8, '\0');
    const uint64_t len = name.size();
    std::memcpy(pattern.data(), &len, 8);
    pattern += name;
    // The length prefix stops a name from matching the tail of a longer one. The search runs from
    // the end because the same length and name can also occur earlier, in the
    // prism.hadamard.weight_names list, while the tensor table comes after all metadata.
    const size_t at = std::string_view(head.data(), head.size()).rfind(pattern);
    if (at == std::string_view::npos) {
      ok = false;
      break;
    }
    uint32_t nDims = 0;
    std::memcpy(&nDims, head.data() + at + pattern.size(), 4);
    // For the 2-D tensor output.weight found at 1000, the pattern takes 8 + 13 = 21 bytes, so the
    // type is at 1000 + 21 + 4 + 16 = 1041.
    const long typePos = static_cast<long>(at + pattern.size() + 4 + 8 * nDims);
    ok = std::fseek(f, typePos, SEEK_SET) == 0 && std::fwrite(&toId, 4, 1, f) == 1;
  }
  // fclose stands first so that it runs even after a failure, and its result counts because
  // buffered writes may only fail there.
  ok = (std::fclose(f) == 0) && ok;
  return ok ? true : fail(error, "cannot relabel tensor types in " + path);
}

}  // namespace

uint32_t fileTypeOf(WeightType type) {
  switch (type) {
    case WeightType::F32:
      return 0;
    case WeightType::Q8_0:
      return 7;
    case WeightType::Q4_0:
      return 2;
    case WeightType::Q2_0:
      return 41;
    case WeightType::TQ1_0:
      return 36;
    case WeightType::PQ2_0:
      return 141;
    case WeightType::PTQ1_0:
      return 143;
  }
  return 0;
}

bool parseWeightType(const std::string& text, WeightType* type) {
  static const std::map<std::string, WeightType> kNames = {
      {"f32", WeightType::F32},       {"q8_0", WeightType::Q8_0},   {"q4_0", WeightType::Q4_0},
      {"q2_0", WeightType::Q2_0},     {"tq1_0", WeightType::TQ1_0}, {"pq2_0", WeightType::PQ2_0},
      {"ptq1_0", WeightType::PTQ1_0},
  };
  // The match is exact and case-sensitive; for an unknown name *type keeps its value.
  const auto it = kNames.find(text);
  if (it == kNames.end()) return false;
  *type = it->second;
  return true;
}

bool convertGguf(const std::string& input, const std::string& output, const ConvertOptions& options,
                 std::string* error) {
  if (output.empty()) return fail(error, "empty output path");
  if (options.legacyTypeId && options.weightType != WeightType::PQ2_0)
    return fail(error, "the legacy type id applies to PQ2_0 only");
  const uint32_t b = options.fold.blockSize;
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 12 & 11 is 8.
  // rotateRow doubles its span on each pass and relies on this.
  if (b != 0 && (b & (b - 1)) != 0) return fail(error, "the Hadamard block size must be a power of two");

  lm_ggml_context* dataCtx = nullptr;
  lm_gguf_init_params params{};
  params.no_alloc = false;
  params.ctx = &dataCtx;
  GgufPtr src(lm_gguf_init_from_file(input.c_str(), params));
  // The tensor data has its own context, separate from the GGUF one, so it is owned from here on
  // and released on every return below.
  GgmlPtr data(dataCtx);
  if (!src || !data) return fail(error, "cannot read " + input);

  const lm_ggml_type target = ggmlTypeOf(options.weightType);
  const int64_t block = lm_ggml_blck_size(target);

  GgufPtr dst(lm_gguf_init_empty());
  lm_gguf_set_kv(dst.get(), src.get());
  // Set after the copy, so that it replaces the source model's file type.
  lm_gguf_set_val_u32(dst.get(), "general.file_type", fileTypeOf(options.weightType));

  const int64_t nTensors = lm_gguf_get_n_tensors(src.get());
  lm_ggml_init_params mp{};
  // Room for tensor descriptions only; with no_alloc set, the data itself lives in blobs.
  mp.mem_size = lm_ggml_tensor_overhead() * static_cast<size_t>(nTensors + 1);
  mp.no_alloc = true;
  GgmlPtr meta(lm_ggml_init(mp));
  if (!dst || !meta) return fail(error, "out of memory");

  // One sign vector per input width, drawn in order of first appearance.
  uint64_t rng = options.fold.signSeed;
  std::map<int64_t, std::vector<int32_t>> signs;
  std::vector<int32_t> signWidths;
  const auto signsFor = [&](int64_t width) -> const std::vector<int32_t>* {
    // rotateRow reads a null vector as all signs being +1.
    if (!options.fold.explicitSigns) return nullptr;
    auto [it, added] = signs.try_emplace(width);
    if (added) {
      it->second.resize(static_cast<size_t>(width));
      for (int32_t& s : it->second) s = (nextRandom(rng) >> 63) ? 1 : -1;
      // The map sorts by width, so the order of drawing is kept here. Weights of equal width share
      // one vector, and the pointers handed out stay valid as the map grows.
      signWidths.push_back(static_cast<int32_t>(width));
    }
    return &it->second;
  };

  std::vector<std::string> folded;
  bool latent = false;
  // dst is given the address of each blob, so they must all outlive the write at the end.
  std::vector<std::vector<uint8_t>> blobs;
  blobs.reserve(static_cast<size_t>(nTensors));
  for (int64_t i = 0; i < nTensors; ++i) {
    const std::string name = lm_gguf_get_tensor_name(src.get(), i);
    const lm_ggml_tensor* in = lm_ggml_get_tensor(data.get(), name.c_str());
    if (!in) return fail(error, "tensor " + name + " has no data");
    const bool matrix = lm_ggml_n_dims(in) == 2;
    const bool embeddings = name == "token_embd.weight";
    const bool quantise = matrix && !embeddings;
    // Matrices other than the token table are quantised, and folded too when b is set. The token
    // table is never quantised to the target and is folded only on request. Tensors of any other
    // rank are copied unchanged.
    const bool fold = b != 0 && (quantise || (embeddings && options.fold.latentEmbeddings));

    // Blocks do not span rows. For Q8_0, with 32 weights to a block, a row of 100 would leave 4
    // over.
    if (quantise && in->ne[0] % block != 0)
      return fail(error, "tensor " + name + " has rows of " + std::to_string(in->ne[0]) +
                             " weights, not a multiple of " + std::to_string(block) + " for " +
                             lm_ggml_type_name(target));
    if (fold && in->ne[0] % b != 0) return fail(error, "the Hadamard block size does not divide the rows of " + name);

    // A folded token table becomes F32 whatever its source type, because its rotated values are
    // stored unquantised.
    const lm_ggml_type outType = quantise ? target : (fold ? LM_GGML_TYPE_F32 : in->type);
    lm_ggml_tensor* out = lm_ggml_new_tensor(meta.get(), outType, lm_ggml_n_dims(in), in->ne);
    lm_ggml_set_name(out, name.c_str());
    std::vector<uint8_t>& blob = blobs.emplace_back(lm_ggml_nbytes(out));

    if (!quantise && !fold) {
      std::memcpy(blob.data(), in->data, blob.size());
    } else {
      std::vector<float> values = toFloat(in);
      const int64_t cols = in->ne[0];
      const int64_t rows = lm_ggml_nelements(in) / cols;
      if (fold) {
        const std::vector<int32_t>* s = signsFor(cols);
        for (int64_t r = 0; r < rows; ++r) rotateRow(values.data() + r * cols, cols, b, s);
        // The table is recorded apart from the other weights: it goes under inverse_weight_names,
        // not weight_names.
        if (embeddings)
          latent = true;
        else
          folded.push_back(name);
      }
      if (outType == LM_GGML_TYPE_F32) {
        std::memcpy(blob.data(), values.data(), blob.size());
      } else {
        lm_ggml_quantize_chunk(outType, values.data(), blob.data(), 0, rows, cols, nullptr);
      }
    }
    lm_gguf_add_tensor(dst.get(), out);
    lm_gguf_set_tensor_data(dst.get(), name.c_str(), blob.data());
  }

  if (b != 0) {
    lm_gguf_context* g = dst.get();
    lm_gguf_set_val_u32(g, "prism.hadamard.version", 1);
    lm_gguf_set_val_u32(g, "prism.hadamard.block_size", b);
    lm_gguf_set_val_str(g, "prism.hadamard.transform", "normalized-sylvester-walsh-hadamard");
    lm_gguf_set_val_str(g, "prism.hadamard.axis", "input-last-dimension");
    lm_gguf_set_val_str(g, "prism.hadamard.sign_mode", options.fold.explicitSigns ? "explicit" : "identity");
    std::vector<const char*> names;
    for (const std::string& n : folded) names.push_back(n.c_str());
    lm_gguf_set_arr_str(g, "prism.hadamard.weight_names", names.data(), names.size());
    if (options.fold.explicitSigns) {
      std::vector<int32_t> values;
      // The vectors are joined in the order of sign_widths, which is what lets a reader split
      // them: for widths 4096 and 1024, the values 0 to 4095 belong to the first and 4096 to 5119
      // to the second.
      for (const int32_t w : signWidths) values.insert(values.end(), signs[w].begin(), signs[w].end());
      lm_gguf_set_arr_data(g, "prism.hadamard.sign_widths", LM_GGUF_TYPE_INT32, signWidths.data(), signWidths.size());
      lm_gguf_set_arr_data(g, "prism.hadamard.sign_values", LM_GGUF_TYPE_INT32, values.data(), values.size());
    }
    if (latent) {
      const char* table = "token_embd.weight";
      lm_gguf_set_arr_str(g, "prism.hadamard.inverse_weight_names", &table, 1);
    }
  }

  // Written beside the target and renamed: a reader never sees half a model.
  const std::string tmp = output + ".tmp." + std::to_string(::getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return fail(error, "cannot create " + tmp + ": " + std::strerror(errno));
  bool ok = lm_gguf_write_to_file_ptr(dst.get(), f, /*only_meta=*/false);
  // Flush and close both run whatever came before, and either can be the first to report a full
  // disk.
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  std::error_code ec;
  if (!ok) {
    std::filesystem::remove(tmp, ec);
    return fail(error, "writing " + tmp + " failed");
  }
  // Done before the rename, so the output path never shows a file with the new id. relabelTypes
  // has already filled in *error when it fails.
  if (options.legacyTypeId && !relabelTypes(tmp, dst.get(), LM_GGML_TYPE_PQ2_0, LM_GGML_TYPE_Q2_0, error)) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  std::filesystem::rename(tmp, output, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return fail(error, "cannot rename to " + output + ": " + ec.message());
  }
  return true;
}

}  // namespace quarrow::tools
