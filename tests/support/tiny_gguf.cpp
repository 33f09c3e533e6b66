#include "tiny_gguf.h"

#include "ggml.h"
#include "gguf.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace corvelle::test {
namespace {

// splitmix64: the same numbers on every platform and standard library, which
// std::uniform_real_distribution does not promise.
class Rng {
 public:
  explicit Rng(uint64_t seed) : _state(seed) {}

  uint64_t next() {
    uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [-1, 1).
  float symmetric() { return static_cast<float>(static_cast<double>(next() >> 40) / double(1ull << 23) - 1.0); }

 private:
  uint64_t _state;
};

// Token types as the loader reads them (llama_token_type).
enum : int32_t { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };

struct Vocab {
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> types;
};

#define CORVELLE_SPM_SPACE "\xE2\x96\x81"  // ▁, the SPM word start
const char* const kMerges[] = {
    CORVELLE_SPM_SPACE,     CORVELLE_SPM_SPACE "t", "he", CORVELLE_SPM_SPACE "the", "in", "er", "an",
    CORVELLE_SPM_SPACE "a",
};
#undef CORVELLE_SPM_SPACE

const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab out;
    auto add = [&out](std::string text, float score, int32_t type) {
      out.tokens.push_back(std::move(text));
      out.scores.push_back(score);
      out.types.push_back(type);
    };
    add("<unk>", 0.0f, kUnknown);
    add("<s>", 0.0f, kControl);
    add("</s>", 0.0f, kControl);
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      add(name, 0.0f, kByte);
    }
    // SPM merges the highest score first; any order reaches "▁the".
    float score = -1.0f;
    for (const char* m : kMerges) add(m, score--, kNormal);
    return out;
  }();
  return v;
}

// The vocabulary with the options' extra pieces after the merges.
Vocab vocabFor(const TinyGgufOptions& o) {
  Vocab out = vocab();
  float score = out.scores.back();
  for (const std::string& piece : o.extraPieces) {
    out.tokens.push_back(piece);
    out.scores.push_back(--score);
    out.types.push_back(kNormal);
  }
  return out;
}

lm_ggml_type weightType(TinyTensorType t) {
  switch (t) {
    case TinyTensorType::F16:
      return LM_GGML_TYPE_F16;
    case TinyTensorType::Q8_0:
      return LM_GGML_TYPE_Q8_0;
    case TinyTensorType::F32:
      break;
  }
  return LM_GGML_TYPE_F32;
}

uint32_t fileType(TinyTensorType t) {
  // llama_ftype: ALL_F32, MOSTLY_F16, MOSTLY_Q8_0
  switch (t) {
    case TinyTensorType::F16:
      return 1;
    case TinyTensorType::Q8_0:
      return 7;
    case TinyTensorType::F32:
      break;
  }
  return 0;
}

std::string validate(const std::string& path, const TinyGgufOptions& o) {
  if (path.empty()) return "empty output path";
  if (o.tensorType != TinyTensorType::F32 && o.tensorType != TinyTensorType::F16 &&
      o.tensorType != TinyTensorType::Q8_0)
    return "unknown tensor type";
  if (o.layers < 1 || o.layers > 4096) return "layers must be in 1..4096";
  if (o.embeddingWidth < 2 || o.embeddingWidth > 65536) return "embeddingWidth must be in 2..65536";
  if (o.feedForwardWidth < 1 || o.feedForwardWidth > 262144) return "feedForwardWidth must be in 1..262144";
  if (o.heads < 1 || o.kvHeads < 1) return "heads and kvHeads must be at least 1";
  if (o.embeddingWidth % o.heads != 0) return "embeddingWidth must be a multiple of heads";
  if ((o.embeddingWidth / o.heads) % 2 != 0) return "the head width (embeddingWidth / heads) must be even for rope";
  if (o.heads % o.kvHeads != 0) return "heads must be a multiple of kvHeads";
  if (o.contextLength < 1) return "contextLength must be at least 1";
  if (!o.script.empty()) {
    const size_t vocabSize = vocab().tokens.size() + o.extraPieces.size();
    if (o.script.size() + 1 > size_t(o.embeddingWidth)) return "the script needs fewer tokens than embeddingWidth";
    std::vector<int> sorted = o.script;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return "the script repeats a token";
    if (sorted.front() < 0 || sorted.back() >= static_cast<int>(vocabSize))
      return "the script names a token outside the vocabulary";
  }
  if (o.tensorType == TinyTensorType::Q8_0 && (o.embeddingWidth % 32 != 0 || o.feedForwardWidth % 32 != 0))
    return "Q8_0 needs embeddingWidth and feedForwardWidth to be multiples of 32";
  return {};
}

struct Shape {
  std::string name;
  int64_t cols;  // ne[0], the row length
  int64_t rows;  // ne[1]; 0 for a 1-D norm
};

std::vector<Shape> shapes(const TinyGgufOptions& o) {
  const int64_t nVocab = static_cast<int64_t>(vocab().tokens.size() + o.extraPieces.size());
  const int64_t emb = o.embeddingWidth;
  const int64_t kv = static_cast<int64_t>(emb / o.heads) * o.kvHeads;
  std::vector<Shape> s{
      {"token_embd.weight", emb, nVocab},
      {"output_norm.weight", emb, 0},
      {"output.weight", emb, nVocab},
  };
  for (int i = 0; i < o.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    s.push_back({p + "attn_norm.weight", emb, 0});
    s.push_back({p + "attn_q.weight", emb, emb});
    s.push_back({p + "attn_k.weight", emb, kv});
    s.push_back({p + "attn_v.weight", emb, kv});
    s.push_back({p + "attn_output.weight", emb, emb});
    s.push_back({p + "ffn_norm.weight", emb, 0});
    s.push_back({p + "ffn_gate.weight", emb, o.feedForwardWidth});
    s.push_back({p + "ffn_up.weight", emb, o.feedForwardWidth});
    s.push_back({p + "ffn_down.weight", o.feedForwardWidth, emb});
  }
  return s;
}

struct GgufDeleter {
  void operator()(lm_gguf_context* c) const { lm_gguf_free(c); }
};
struct GgmlDeleter {
  void operator()(lm_ggml_context* c) const { lm_ggml_free(c); }
};

// The weights of a reciting model: the layers' outputs are zero, so the last hidden
// state is the current token's embedding, a unit vector that only its successor's
// output row points along.
void recite(const TinyGgufOptions& o, const Shape& s, std::vector<float>& values) {
  const bool layerOutput =
      s.name.find("attn_output") != std::string::npos || s.name.find("ffn_down") != std::string::npos;
  if (layerOutput) {
    std::fill(values.begin(), values.end(), 0.0f);
    return;
  }
  const bool embedding = s.name == "token_embd.weight";
  if (!embedding && s.name != "output.weight") return;
  std::fill(values.begin(), values.end(), 0.0f);
  const auto row = [&](int token) { return values.begin() + static_cast<std::ptrdiff_t>(token) * s.cols; };
  const int n = static_cast<int>(o.script.size());
  if (embedding) {
    // Direction 0 for every token outside the script, i + 1 for script[i].
    for (int t = 0; t < static_cast<int>(s.rows); ++t) row(t)[0] = 1.0f;
    for (int i = 0; i < n; ++i) {
      row(o.script[size_t(i)])[0] = 0.0f;
      row(o.script[size_t(i)])[i + 1] = 1.0f;
    }
  } else {
    for (int i = 0; i < n; ++i) row(o.script[size_t(i)])[i] = 10.0f;
    row(kTinyEosToken)[n] = 10.0f;
  }
}

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace

int tinyGgufVocabSize() { return static_cast<int>(vocab().tokens.size()); }

uint64_t tinyGgufParameterCount(const TinyGgufOptions& opts) {
  uint64_t n = 0;
  for (const Shape& s : shapes(opts)) n += static_cast<uint64_t>(s.cols) * static_cast<uint64_t>(s.rows ? s.rows : 1);
  return n;
}

bool writeTinyGguf(const std::string& path, const TinyGgufOptions& opts, std::string* error) {
  if (std::string why = validate(path, opts); !why.empty()) return fail(error, "tiny GGUF: " + why);

  const Vocab v = vocabFor(opts);
  const std::vector<Shape> specs = shapes(opts);
  const lm_ggml_type wtype = weightType(opts.tensorType);

  std::unique_ptr<lm_gguf_context, GgufDeleter> gguf(lm_gguf_init_empty());
  lm_ggml_init_params params{};
  params.mem_size = lm_ggml_tensor_overhead() * (specs.size() + 1);
  params.mem_buffer = nullptr;
  params.no_alloc = true;  // tensor headers only; the data lives in `blobs`
  std::unique_ptr<lm_ggml_context, GgmlDeleter> meta(lm_ggml_init(params));
  if (!gguf || !meta) return fail(error, "tiny GGUF: out of memory");

  lm_gguf_context* g = gguf.get();
  const auto u32 = [](int x) { return static_cast<uint32_t>(x); };
  lm_gguf_set_val_str(g, "general.architecture", "llama");
  lm_gguf_set_val_str(g, "general.name", opts.name.c_str());
  lm_gguf_set_val_u32(g, "general.file_type", fileType(opts.tensorType));
  lm_gguf_set_val_u32(g, "llama.vocab_size", u32(static_cast<int>(v.tokens.size())));
  lm_gguf_set_val_u32(g, "llama.context_length", u32(opts.contextLength));
  lm_gguf_set_val_u32(g, "llama.embedding_length", u32(opts.embeddingWidth));
  lm_gguf_set_val_u32(g, "llama.block_count", u32(opts.layers));
  lm_gguf_set_val_u32(g, "llama.feed_forward_length", u32(opts.feedForwardWidth));
  lm_gguf_set_val_u32(g, "llama.attention.head_count", u32(opts.heads));
  lm_gguf_set_val_u32(g, "llama.attention.head_count_kv", u32(opts.kvHeads));
  lm_gguf_set_val_u32(g, "llama.rope.dimension_count", u32(opts.embeddingWidth / opts.heads));
  lm_gguf_set_val_f32(g, "llama.rope.freq_base", 10000.0f);
  lm_gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);

  std::vector<const char*> texts;
  texts.reserve(v.tokens.size());
  for (const std::string& t : v.tokens) texts.push_back(t.c_str());
  lm_gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  lm_gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), texts.size());
  lm_gguf_set_arr_data(g, "tokenizer.ggml.scores", LM_GGUF_TYPE_FLOAT32, v.scores.data(), v.scores.size());
  lm_gguf_set_arr_data(g, "tokenizer.ggml.token_type", LM_GGUF_TYPE_INT32, v.types.data(), v.types.size());
  lm_gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", kTinyUnkToken);
  lm_gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", kTinyBosToken);
  lm_gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kTinyEosToken);
  lm_gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
  lm_gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
  if (!opts.chatTemplate.empty()) lm_gguf_set_val_str(g, "tokenizer.chat_template", opts.chatTemplate.c_str());

  Rng rng(opts.seed);
  std::vector<std::vector<uint8_t>> blobs;
  blobs.reserve(specs.size());
  std::vector<float> values;
  for (const Shape& s : specs) {
    const bool norm = s.rows == 0;
    const lm_ggml_type type = norm ? LM_GGML_TYPE_F32 : wtype;
    lm_ggml_tensor* t = norm ? lm_ggml_new_tensor_1d(meta.get(), type, s.cols)
                             : lm_ggml_new_tensor_2d(meta.get(), type, s.cols, s.rows);
    lm_ggml_set_name(t, s.name.c_str());

    const int64_t rows = norm ? 1 : s.rows;
    values.resize(static_cast<size_t>(s.cols * rows));
    if (norm) {
      std::fill(values.begin(), values.end(), 1.0f);
    } else {
      // Scaled by 1/sqrt(fan-in) so activations neither vanish nor blow up
      // and the logits stay spread out (sampling has real choices).
      const float scale = 1.0f / std::sqrt(static_cast<float>(s.cols));
      for (float& x : values) x = rng.symmetric() * scale;
      if (!opts.script.empty()) recite(opts, s, values);
    }

    std::vector<uint8_t>& blob = blobs.emplace_back(lm_ggml_nbytes(t));
    switch (type) {
      case LM_GGML_TYPE_F16:
        lm_ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<lm_ggml_fp16_t*>(blob.data()),
                                 static_cast<int64_t>(values.size()));
        break;
      case LM_GGML_TYPE_Q8_0:
        lm_ggml_quantize_chunk(type, values.data(), blob.data(), 0, rows, s.cols, nullptr);
        break;
      default:
        std::memcpy(blob.data(), values.data(), blob.size());
        break;
    }
    lm_gguf_add_tensor(g, t);
    lm_gguf_set_tensor_data(g, s.name.c_str(), blob.data());
  }

  // Written beside the target and renamed: a reader never sees half a model.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return fail(error, "tiny GGUF: cannot create " + tmp + ": " + std::strerror(errno));
  errno = 0;
  bool ok = lm_gguf_write_to_file_ptr(g, f, /*only_meta=*/false);
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  const int writeErrno = errno;
  std::error_code ec;
  if (!ok) {
    std::filesystem::remove(tmp, ec);
    return fail(error, "tiny GGUF: writing " + tmp + " failed" +
                           (writeErrno ? std::string(": ") + std::strerror(writeErrno) : std::string()));
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return fail(error, "tiny GGUF: cannot rename to " + path + ": " + ec.message());
  }
  return true;
}

std::string tinyGgufPath() {
  struct TempModel {
    std::filesystem::path dir;
    std::string file;
    TempModel() {
      std::string pattern = (std::filesystem::temp_directory_path() / "corvelle-tiny-XXXXXX").string();
      if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("tinyGgufPath: mkdtemp failed: " + std::string(std::strerror(errno)));
      dir = pattern;
      file = (dir / "tiny.gguf").string();
      std::string error;
      if (!writeTinyGguf(file, TinyGgufOptions{}, &error)) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        throw std::runtime_error("tinyGgufPath: " + error);
      }
    }
    ~TempModel() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const TempModel model;
  return model.file;
}

}  // namespace corvelle::test
