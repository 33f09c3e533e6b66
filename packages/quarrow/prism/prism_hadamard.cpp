// Hadamard-folded weights: reading the prism.hadamard keys, building the rotation
// and sign tensors, the activation transform, the inverse after a latent lookup and
// the one-time check of a context's graph. The hooks that call these live in the
// dependency (see packages/quarrow/patches).

#include "llama-hadamard.h"

#include "ggml-backend.h"
#include "ggml-impl.h"
#include "gguf.h"
#include "llama-arch.h"
#include "llama-impl.h"
#include "llama-model-loader.h"
#include "llama-model.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Turns a model's metadata into one transform per weight and applies those transforms while a
// graph is built. llama_hadamard_load_keys runs first and fills the model's name maps, sign
// vectors and grouping flag. llama_hadamard_attach needs those and weights that already have
// buffers, and maps each weight tensor to its transform. llama_hadamard_rotate_activation and
// llama_hadamard_inverse_rows add the matching nodes to a graph, both through blockTransform.
// llama_verify_hadamard_graph recognises those nodes by their hint and rotation tensor, so it has
// to change together with blockTransform. Bad metadata and bad graphs are reported by throwing
// std::runtime_error.
constexpr const char* kKeyVersion = "prism.hadamard.version";
constexpr const char* kKeyBlockSize = "prism.hadamard.block_size";
constexpr const char* kKeyTransform = "prism.hadamard.transform";
constexpr const char* kKeyAxis = "prism.hadamard.axis";
constexpr const char* kKeySignMode = "prism.hadamard.sign_mode";
constexpr const char* kKeyWeightNames = "prism.hadamard.weight_names";
constexpr const char* kKeySignWidths = "prism.hadamard.sign_widths";
constexpr const char* kKeySignValues = "prism.hadamard.sign_values";
constexpr const char* kKeyGdnVGrouped = "prism.hadamard.gdn_v_grouped";
constexpr const char* kKeyInverseNames = "prism.hadamard.inverse_weight_names";

// ---- reading keys, with the loader's own wording for missing or mistyped keys

int64_t findKey(const lm_gguf_context* ctx, const char* key, bool required) {
  // A missing key has a negative id. With required false that id goes back to the caller, who must
  // test it before reading a value with it.
  const int64_t id = lm_gguf_find_key(ctx, key);
  if (id < 0 && required) throw std::runtime_error(format("key not found in model: %s", key));
  return id;
}

void expectType(const lm_gguf_context* ctx, int64_t id, const char* key, lm_gguf_type want) {
  const lm_gguf_type got = lm_gguf_get_kv_type(ctx, id);
  if (got != want)
    throw std::runtime_error(
        format("key %s has wrong type %s but expected type %s", key, lm_gguf_type_name(got), lm_gguf_type_name(want)));
}

void expectArrayOf(const lm_gguf_context* ctx, int64_t id, const char* key, lm_gguf_type element) {
  // The array check comes first because the element type can only be asked of a key that holds an
  // array.
  expectType(ctx, id, key, LM_GGUF_TYPE_ARRAY);
  const lm_gguf_type got = lm_gguf_get_arr_type(ctx, id);
  if (got != element)
    throw std::runtime_error(format("key %s has wrong type array of %s but expected type array of %s", key,
                                    lm_gguf_type_name(got), lm_gguf_type_name(element)));
}

uint32_t readU32(const lm_gguf_context* ctx, int64_t id, const char* key) {
  expectType(ctx, id, key, LM_GGUF_TYPE_UINT32);
  return lm_gguf_get_val_u32(ctx, id);
}

std::string readString(const lm_gguf_context* ctx, const char* key) {
  const int64_t id = findKey(ctx, key, true);
  expectType(ctx, id, key, LM_GGUF_TYPE_STRING);
  return lm_gguf_get_val_str(ctx, id);
}

std::vector<std::string> readStrings(const lm_gguf_context* ctx, int64_t id, const char* key) {
  expectArrayOf(ctx, id, key, LM_GGUF_TYPE_STRING);
  std::vector<std::string> out;
  const size_t n = lm_gguf_get_arr_n(ctx, id);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(lm_gguf_get_arr_str(ctx, id, i));
  return out;
}

std::vector<int32_t> readInts(const lm_gguf_context* ctx, const char* key) {
  const int64_t id = findKey(ctx, key, true);
  expectArrayOf(ctx, id, key, LM_GGUF_TYPE_INT32);
  const size_t n = lm_gguf_get_arr_n(ctx, id);
  const auto* data = static_cast<const int32_t*>(lm_gguf_get_arr_data(ctx, id));
  // The values are copied out, so the result does not depend on the metadata context. An empty
  // array gives an empty vector.
  return std::vector<int32_t>(data, data + n);
}

// b & (b - 1) clears the lowest set bit, so it leaves nothing when there was just one: 128 & 127
// is 0, while 96 & 95 is 64. Zero needs its own test because it would pass the second one. A block
// size of 1 is accepted.
bool isPowerOfTwo(uint32_t b) { return b != 0 && (b & (b - 1)) == 0; }

// An architecture outside this list is refused at load. Add one only when the products of its
// folded weights apply the activation transform, since a product without it gives wrong numbers
// rather than an error of its own.
bool isVerifiedArch(llm_arch arch) {
  switch (arch) {
    case LLM_ARCH_LLAMA:
    case LLM_ARCH_QWEN3:
    case LLM_ARCH_QWEN3MOE:
    case LLM_ARCH_QWEN3NEXT:
    case LLM_ARCH_QWEN35:
    case LLM_ARCH_QWEN35MOE:
      return true;
    default:
      return false;
  }
}

// "output.weight", or "blk.<digits>.<kind>.weight" for a kind whose products go
// through the two Hadamard-aware builders.
bool isFoldableName(const std::string& name) {
  if (name == "output.weight") return true;
  // Kinds are compared whole, not by prefix, so a name such as "attn_q_norm" does not pass on the
  // strength of "attn_q".
  static const char* const kKinds[] = {
      "attn_q",           "attn_k",         "attn_v",       "attn_qkv",       "attn_gate",   "attn_output",
      "ffn_gate",         "ffn_up",         "ffn_down",     "ffn_gate_exps",  "ffn_up_exps", "ffn_down_exps",
      "ffn_gate_up_exps", "ffn_gate_shexp", "ffn_up_shexp", "ffn_down_shexp", "ssm_out",
  };
  const std::string prefix = "blk.";
  const std::string suffix = ".weight";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  // For "blk.12.attn_q.weight", p runs from 4 to 6 and stops at the dot, rest becomes
  // "attn_q.weight" and kind becomes "attn_q".
  size_t p = prefix.size();
  const size_t digits = p;
  while (p < name.size() && name[p] >= '0' && name[p] <= '9') ++p;
  // Rejects a name with no digits, such as "blk..attn_q.weight", and one that ends after the
  // digits, such as "blk.12".
  if (p == digits || p >= name.size() || name[p] != '.') return false;
  const std::string rest = name.substr(p + 1);
  // The length test also protects the unsigned subtraction after it, which would wrap for a rest
  // shorter than the suffix. Equal length is refused too, as the kind would be empty.
  if (rest.size() <= suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string kind = rest.substr(0, rest.size() - suffix.size());
  for (const char* k : kKinds)
    if (kind == k) return true;
  return false;
}

// ---- auxiliary tensors

// An extra buffer type (the CPU repack one) holds weights in a layout of its own and
// cannot store a plain F32 tensor; the transform then uses the same device's default
// buffer type.
lm_ggml_backend_buffer_type_t plainBufferType(lm_ggml_backend_buffer_type_t buft) {
  lm_ggml_backend_dev_t dev = lm_ggml_backend_buft_get_device(buft);
  if (!dev) return buft;
  lm_ggml_backend_reg_t reg = lm_ggml_backend_dev_backend_reg(dev);
  auto getExtra = reinterpret_cast<lm_ggml_backend_buffer_type_t* (*)(lm_ggml_backend_dev_t)>(
      lm_ggml_backend_reg_get_proc_address(reg, "lm_ggml_backend_dev_get_extra_bufts"));
  // A back end that does not export this function offers no list to compare with, so the buffer
  // type is kept as it is.
  if (!getExtra) return buft;
  // The list ends with a null entry, and the list pointer itself may be null.
  for (lm_ggml_backend_buffer_type_t* extra = getExtra(dev); extra && *extra; ++extra)
    if (*extra == buft) return lm_ggml_backend_dev_buffer_type(dev);
  return buft;
}

// One F32 tensor in a context and buffer of its own, written once; the pair goes to
// the model's list so it lives as long as the model.
lm_ggml_tensor* newAuxTensor(llama_hadamard_ctxs_bufs& ctxsBufs, lm_ggml_backend_buffer_type_t buft, int64_t ne0,
                             int64_t ne1, const std::string& name, const std::vector<float>& values, const char* what) {
  lm_ggml_init_params params{};
  // Room for the metadata of a single tensor. With no_alloc set, the values do not live in this
  // context but in the buffer allocated from buft below.
  params.mem_size = lm_ggml_tensor_overhead();
  params.mem_buffer = nullptr;
  params.no_alloc = true;
  lm_ggml_context_ptr ctx(lm_ggml_init(params));
  if (!ctx) throw std::runtime_error(format("failed to create Hadamard %s context", what));
  // An ne1 of 0 asks for a vector, as the sign tensors do; the rotation passes its block size for
  // both dimensions.
  lm_ggml_tensor* t = ne1 > 0 ? lm_ggml_new_tensor_2d(ctx.get(), LM_GGML_TYPE_F32, ne0, ne1)
                              : lm_ggml_new_tensor_1d(ctx.get(), LM_GGML_TYPE_F32, ne0);
  lm_ggml_set_name(t, name.c_str());
  // This gives t its storage, so it has to come before the write. The caller must pass exactly as
  // many values as the tensor has elements: b * b for a rotation, the width for signs.
  lm_ggml_backend_buffer_ptr buf(lm_ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft));
  if (!buf)
    throw std::runtime_error(format("unable to allocate %s Hadamard %s buffer", lm_ggml_backend_buft_name(buft), what));
  // Marks the buffer as weights, which the ggml scheduler takes into account when it picks the
  // back end for an operation that reads them.
  lm_ggml_backend_buffer_set_usage(buf.get(), LM_GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  lm_ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
  std::vector<lm_ggml_backend_buffer_ptr> bufs;
  bufs.push_back(std::move(buf));
  // Moving the owning pointers does not move the tensor, so t stays valid. If anything above
  // throws, the same pointers free the context and the buffer.
  ctxsBufs.emplace_back(std::move(ctx), std::move(bufs));
  return t;
}

// Normalized Sylvester matrix: ±1/√B by the parity of popcount(i & j).
std::vector<float> hadamardMatrix(uint32_t b) {
  // For b = 4, v is 0.5. Entry (3, 1) has 3 & 1 = 1, one bit, so it is -0.5; entry (3, 3) has two
  // bits, so it is +0.5. The matrix is symmetric and orthogonal and thus its own inverse, which
  // llama_hadamard_inverse_rows relies on.
  const float v = 1.0f / std::sqrt(static_cast<float>(b));
  std::vector<float> m(static_cast<size_t>(b) * b);
  for (uint32_t i = 0; i < b; ++i)
    for (uint32_t j = 0; j < b; ++j) m[static_cast<size_t>(i) * b + j] = (__builtin_popcount(i & j) & 1) ? -v : v;
  return m;
}

// Has to read the same parameter slot that lm_ggml_mul_mat_set_hint writes, or the graph check
// would not recognise the products made by blockTransform.
int32_t hintOf(const lm_ggml_tensor* t) { return lm_ggml_get_op_params_i32(t, 1); }

// blockTransform ends in a reshape, so the graph check has to step back over it to reach the
// hinted product. Other operations, such as a copy or a permute, stop the walk. A null tensor
// gives null.
const lm_ggml_tensor* throughViews(const lm_ggml_tensor* t) {
  while (t && (t->op == LM_GGML_OP_RESHAPE || t->op == LM_GGML_OP_VIEW)) t = t->src[0];
  return t;
}

// y = R·x per block of B, as a product hinted as a Walsh–Hadamard transform, in x's shape.
lm_ggml_tensor* blockTransform(lm_ggml_context* ctx, lm_ggml_tensor* x, lm_ggml_tensor* rotation) {
  // b must divide x->ne[0], which attach checks on the weight's side; otherwise a block would
  // straddle two rows. With b = 128, an x of 4096 by 7 becomes 128 by 224, is multiplied, and
  // returns to 4096 by 7.
  const int64_t b = rotation->ne[0];
  // A reshape needs contiguous data, so any other layout is copied into the flat shape instead.
  lm_ggml_tensor* flat = lm_ggml_is_contiguous(x) ? lm_ggml_reshape_2d(ctx, x, b, lm_ggml_nelements(x) / b)
                                                  : lm_ggml_cont_2d(ctx, x, b, lm_ggml_nelements(x) / b);
  lm_ggml_tensor* y = lm_ggml_mul_mat(ctx, rotation, flat);
  // The hint lets a back end replace the full matrix product with a fast transform. It is also the
  // mark llama_verify_hadamard_graph looks for.
  lm_ggml_mul_mat_set_hint(y, LM_GGML_HINT_SRC0_IS_HADAMARD);
  return lm_ggml_reshape_4d(ctx, y, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

}  // namespace

void llama_hadamard_load_keys(llama_model& model, llama_model_loader& ml) {
  const lm_gguf_context* ctx = ml.metadata;

  const int64_t versionId = findKey(ctx, kKeyVersion, false);
  // No version key means a model without folded weights: the model is left untouched and no other
  // key is read. Once the key is present, the required ones below must be there too.
  if (versionId < 0) return;
  const uint32_t version = readU32(ctx, versionId, kKeyVersion);
  if (version != 1) throw std::runtime_error(format("unsupported prism.hadamard.version: %u", version));

  const uint32_t b = readU32(ctx, findKey(ctx, kKeyBlockSize, true), kKeyBlockSize);
  const std::string transform = readString(ctx, kKeyTransform);
  const std::string axis = readString(ctx, kKeyAxis);
  const std::string signMode = readString(ctx, kKeySignMode);
  const std::vector<std::string> weightNames = readStrings(ctx, findKey(ctx, kKeyWeightNames, true), kKeyWeightNames);

  // This has to precede the sign widths, which are taken modulo b and would divide by zero. The
  // Sylvester construction also exists only for powers of two.
  if (!isPowerOfTwo(b)) throw std::runtime_error(format("invalid prism.hadamard.block_size: %u", b));
  if (transform != "normalized-sylvester-walsh-hadamard")
    throw std::runtime_error(format("unsupported prism.hadamard.transform: %s", transform.c_str()));
  if (axis != "input-last-dimension")
    throw std::runtime_error(format("unsupported prism.hadamard.axis: %s", axis.c_str()));
  // With "identity" the sign keys are not read and the sign map stays empty, which tells attach to
  // create no sign tensors.
  if (signMode != "identity" && signMode != "explicit")
    throw std::runtime_error(format("unsupported prism.hadamard.sign_mode: %s", signMode.c_str()));
  if (weightNames.empty()) throw std::runtime_error("prism.hadamard.weight_names is empty");

  std::map<uint32_t, std::vector<int32_t>> signs;
  if (signMode == "explicit") {
    const std::vector<int32_t> widths = readInts(ctx, kKeySignWidths);
    const std::vector<int32_t> values = readInts(ctx, kKeySignValues);
    if (widths.empty()) throw std::runtime_error("prism.hadamard.sign_mode is explicit but sign_widths is empty");
    // The sign vectors lie end to end in values, in the order of widths. Widths 256 and 128 take
    // values 0 to 255 and 256 to 383, so exactly 384 values are needed.
    size_t offset = 0;
    for (const int32_t w : widths) {
      // Testing w < 1 first makes the unsigned cast harmless, and the last test keeps the slice
      // below inside values. With b = 128 a width of 4096 passes and 4000 fails, leaving a
      // remainder of 32.
      if (w < 1 || static_cast<uint32_t>(w) % b != 0 || offset + static_cast<size_t>(w) > values.size())
        throw std::runtime_error(format("invalid prism.hadamard sign width: %d", w));
      std::vector<int32_t> slice(values.begin() + static_cast<std::ptrdiff_t>(offset),
                                 values.begin() + static_cast<std::ptrdiff_t>(offset + w));
      for (const int32_t s : slice)
        if (s != 1 && s != -1) throw std::runtime_error("prism.hadamard sign values must be +/-1");
      signs[static_cast<uint32_t>(w)] = std::move(slice);
      offset += static_cast<size_t>(w);
    }
    // Leftover values mean that the two arrays do not describe the same vectors, so they are
    // refused rather than ignored.
    if (offset != values.size()) throw std::runtime_error("prism.hadamard.sign_values length mismatch");
  }

  bool gdnGrouped = false;
  if (const int64_t id = findKey(ctx, kKeyGdnVGrouped, false); id >= 0) {
    expectType(ctx, id, kKeyGdnVGrouped, LM_GGUF_TYPE_BOOL);
    gdnGrouped = lm_gguf_get_val_bool(ctx, id);
  }

  const llm_arch arch = ml.get_arch();
  if (!isVerifiedArch(arch))
    throw std::runtime_error(
        format("prism.hadamard: arch '%s' is not verified to apply the activation transform to all folded weights",
               llm_arch_name(arch)));

  std::unordered_map<std::string, uint32_t> weights;
  for (const std::string& name : weightNames) {
    if (!isFoldableName(name))
      throw std::runtime_error(
          format("prism.hadamard: weight '%s' is not on a verified Hadamard-aware matmul path", name.c_str()));
    // emplace reports false when the name is already in the map, which is how a repeated name is
    // caught.
    if (!weights.emplace(name, b).second)
      throw std::runtime_error(format("duplicate prism.hadamard weight: %s", name.c_str()));
  }

  std::unordered_map<std::string, uint32_t> inverse;
  if (const int64_t id = findKey(ctx, kKeyInverseNames, false); id >= 0) {
    for (const std::string& name : readStrings(ctx, id, kKeyInverseNames)) {
      if (name != "token_embd.weight")
        throw std::runtime_error(
            format("prism.hadamard: weight '%s' is not a verified inverse-after-lookup table", name.c_str()));
      if (weights.count(name) || !inverse.emplace(name, b).second)
        throw std::runtime_error(format("duplicate prism.hadamard inverse weight: %s", name.c_str()));
    }
  }

  // Only a complete, valid set reaches the model.
  model.hadamard_weights = std::move(weights);
  model.hadamard_inverse_weights = std::move(inverse);
  model.hadamard_signs = std::move(signs);
  model.hadamard_gdn_v_grouped = gdnGrouped;
}

void llama_hadamard_attach(llama_model& model, llama_hadamard_ctxs_bufs& ctxsBufs) {
  struct Rotation {
    uint32_t blockSize;
    lm_ggml_backend_buffer_type_t buft;
    lm_ggml_tensor* tensor;
  };
  // Tensors are shared: one rotation per block size and buffer type, one sign vector per width and
  // buffer type. This saves memory, and it also lets llama_hadamard_rotate_activation reuse a
  // result, because its cache compares rotation pointers.
  std::vector<Rotation> rotations;
  std::map<std::pair<uint32_t, lm_ggml_backend_buffer_type_t>, lm_ggml_tensor*> signTensors;
  lm_ggml_backend_buffer_type_t foldedBuft = nullptr;

  const auto attach = [&](const std::unordered_map<std::string, uint32_t>& names, llama_hadamard_transforms& out,
                          bool folded) {
    for (const auto& [name, b] : names) {
      const lm_ggml_tensor* w = model.get_tensor(name.c_str());
      if (!w) throw std::runtime_error(format("prism.hadamard weight not found: %s", name.c_str()));
      // ne[0] is the input dimension, the one the activation shares with the weight, so this
      // guarantees whole blocks in blockTransform.
      if (w->ne[0] % b != 0)
        throw std::runtime_error(format("prism.hadamard block size %u does not divide input dimension %lld for %s", b,
                                        static_cast<long long>(w->ne[0]), name.c_str()));
      // The buffer decides where the transform tensors go, so weights have to be allocated before
      // attach runs.
      if (!w->buffer) throw std::runtime_error(format("prism.hadamard weight has no buffer: %s", name.c_str()));

      lm_ggml_backend_buffer_type_t buft = lm_ggml_backend_buffer_get_type(w->buffer);
      if (folded) {
        foldedBuft = buft;
      } else if (foldedBuft) {
        // a latent table's inverse runs where the folded weights are
        buft = foldedBuft;
      }
      // Done after the choice above and before both cache searches, so that an extra buffer type
      // and the plain one of its device share the same tensors.
      buft = plainBufferType(buft);

      llama_hadamard_transform t;
      for (const Rotation& r : rotations)
        if (r.blockSize == b && r.buft == buft) t.rotation = r.tensor;
      if (!t.rotation) {
        t.rotation = newAuxTensor(ctxsBufs, buft, b, b, format("prism.hadamard.%u", b), hadamardMatrix(b), "rotation");
        rotations.push_back({b, buft, t.rotation});
      }

      if (!model.hadamard_signs.empty()) {
        const uint32_t width = static_cast<uint32_t>(w->ne[0]);
        // Signs cover the full input width, not one block, so the lookup goes by ne[0]. A width
        // without a vector is an error, never a silent identity.
        const auto sv = model.hadamard_signs.find(width);
        if (sv == model.hadamard_signs.end())
          throw std::runtime_error(format("prism.hadamard has no sign vector for width %u (%s)", width, name.c_str()));
        // The reference points at the map entry, which starts as null on first use. Filling it
        // below therefore also stores the tensor for the next weight of this width.
        lm_ggml_tensor*& cached = signTensors[{width, buft}];
        if (!cached) {
          const std::vector<float> values(sv->second.begin(), sv->second.end());
          cached = newAuxTensor(ctxsBufs, buft, width, 0, format("prism.hadamard.signs.%u", width), values, "sign");
        }
        t.signs = cached;
      }

      if (model.hadamard_gdn_v_grouped && name.find(".ssm_out.") != std::string::npos) {
        const int64_t v = model.hparams.ssm_dt_rank;
        const int64_t k = model.hparams.ssm_n_group;
        // The zero tests come first because the remainders after them would divide by zero. For an
        // input of 4096 with v = 32 and k = 16, the fields become head size 128, 16 key heads and
        // 2 value heads per key head.
        if (k == 0 || v == 0 || v % k != 0 || w->ne[0] % v != 0)
          throw std::runtime_error(format("prism.hadamard: bad GDN head geometry for %s", name.c_str()));
        t.gdn_head_dim = w->ne[0] / v;
        t.gdn_k_heads = k;
        t.gdn_v_per_k = v / k;
      }

      // Keyed by the tensor's address, which is what the graph check compares with src[0] of a
      // product.
      out.emplace(w, t);
    }
  };

  // The folded weights must go first: this pass sets foldedBuft, which the inverse pass reads to
  // place its tensors.
  attach(model.hadamard_weights, model.hadamard_transforms, true);
  attach(model.hadamard_inverse_weights, model.hadamard_inverse_transforms, false);

  LLAMA_LOG_INFO(
      "%s: loaded %zu Hadamard-folded weight(s) (%zu inverse-lookup) using %zu rotation(s) and %zu sign vector(s)\n",
      "load_tensors", model.hadamard_transforms.size() + model.hadamard_inverse_transforms.size(),
      model.hadamard_inverse_transforms.size(), rotations.size(), signTensors.size());
}

lm_ggml_tensor* llama_hadamard_rotate_activation(lm_ggml_context* ctx, lm_ggml_tensor* cur,
                                                 const llama_hadamard_transform& t, llama_hadamard_rotated& rotated) {
  // Weights fed by the same activation, with the same rotation, share one transform. Signs need no
  // place in the key, since attach picks them by width and buffer type. The key is built from cur
  // before x is changed, so later callers find it by the tensor they hold. The stored results
  // belong to ctx, so the map must not be carried over to another context.
  const auto key =
      std::make_pair(static_cast<const lm_ggml_tensor*>(cur), static_cast<const lm_ggml_tensor*>(t.rotation));
  if (auto it = rotated.find(key); it != rotated.end()) return it->second;

  lm_ggml_tensor* x = cur;
  // With a single value head per key head the swap would change nothing, so it is skipped.
  if (t.gdn_v_per_k >= 2) {
    // value heads from key-group-major to grouped order: swap the two middle axes
    if (!lm_ggml_is_contiguous(x)) x = lm_ggml_cont(ctx, x);
    const int64_t rest = x->ne[1] * x->ne[2] * x->ne[3];
    lm_ggml_tensor* heads = lm_ggml_reshape_4d(ctx, x, t.gdn_head_dim, t.gdn_k_heads, t.gdn_v_per_k, rest);
    // With 2 key heads and 3 value heads each, heads stored as 0 1 2 3 4 5 come out as 0 2 4 1 3
    // 5, so those of one key head lie together. The permute only changes strides; the copy is
    // needed before the reshape that joins the heads again.
    heads = lm_ggml_cont(ctx, lm_ggml_permute(ctx, heads, 0, 2, 1, 3));
    x = lm_ggml_reshape_4d(ctx, heads, t.gdn_head_dim * t.gdn_k_heads * t.gdn_v_per_k, cur->ne[1], cur->ne[2],
                           cur->ne[3]);
  }
  // right before the hinted product, so a back end can fold the flip into its loads
  if (t.signs) x = lm_ggml_mul(ctx, x, t.signs);

  lm_ggml_tensor* y = blockTransform(ctx, x, t.rotation);
  rotated.emplace(key, y);
  return y;
}

lm_ggml_tensor* llama_hadamard_inverse_rows(lm_ggml_context* ctx, lm_ggml_tensor* rows,
                                            const llama_hadamard_transform& t) {
  // R = H·S, so R⁻¹ = S·H: the block transform first, then the signs.
  lm_ggml_tensor* y = blockTransform(ctx, rows, t.rotation);
  // Both factors undo themselves: the block matrix is its own inverse, and multiplying by -1 twice
  // gives 1. Swapping this step with the transform would not restore the rows.
  if (t.signs) y = lm_ggml_mul(ctx, y, t.signs);
  return y;
}

void llama_verify_hadamard_graph(const lm_ggml_cgraph* gf, const llama_hadamard_transforms& transforms,
                                 const llama_hadamard_transforms& inverseTransforms) {
  // The cast is there for the graph accessors called below; nothing in this function changes the
  // graph.
  lm_ggml_cgraph* graph = const_cast<lm_ggml_cgraph*>(gf);
  const int n = lm_ggml_graph_n_nodes(graph);
  std::map<const lm_ggml_tensor*, bool> lookups;  // latent lookup -> consumed

  for (int i = 0; i < n; ++i) {
    const lm_ggml_tensor* node = lm_ggml_graph_node(graph, i);
    // Graph nodes are in execution order, so a lookup is recorded here before the product that
    // consumes it comes up.
    if (node->op == LM_GGML_OP_GET_ROWS && inverseTransforms.count(node->src[0])) {
      lookups.emplace(node, false);
      continue;
    }
    // A hinted product is the transform itself, not a use of a folded weight, so it only marks the
    // lookup it reads, if there is one.
    if (node->op == LM_GGML_OP_MUL_MAT && hintOf(node) == LM_GGML_HINT_SRC0_IS_HADAMARD) {
      if (auto it = lookups.find(throughViews(node->src[1])); it != lookups.end()) it->second = true;
      continue;
    }
    // The indexed form covers the expert weights. In both forms src[0] is the weight and src[1]
    // the activation.
    if (node->op != LM_GGML_OP_MUL_MAT && node->op != LM_GGML_OP_MUL_MAT_ID) continue;
    const auto folded = transforms.find(node->src[0]);
    if (folded == transforms.end()) continue;
    const lm_ggml_tensor* input = throughViews(node->src[1]);
    // The rotation is compared by address, so a transform made with another block size or for
    // another buffer type does not count.
    const bool rotated = input && input->op == LM_GGML_OP_MUL_MAT && hintOf(input) == LM_GGML_HINT_SRC0_IS_HADAMARD &&
                         input->src[0] == folded->second.rotation;
    if (!rotated)
      throw std::runtime_error(
          format("Hadamard-folded weight '%s' is consumed without its activation transform; "
                 "this graph's matmul path does not support prism.hadamard folding",
                 node->src[0]->name));
  }

  for (const auto& [lookup, consumed] : lookups) {
    if (consumed) continue;
    // Runs only on the way to the error below: it logs each node that reads the lookup directly,
    // so the log shows which path skipped the inverse. A lookup that nothing reads logs nothing
    // but still throws.
    for (int i = 0; i < n; ++i) {
      const lm_ggml_tensor* node = lm_ggml_graph_node(graph, i);
      for (int s = 0; s < LM_GGML_MAX_SRC && node->src[s]; ++s) {
        if (node->src[s] != lookup) continue;
        LLAMA_LOG_WARN("%s: latent lookup '%s' consumed by op=%s name='%s' src%d hint=%d\n",
                       "llama_verify_hadamard_graph", lookup->name, lm_ggml_op_name(node->op), node->name, s,
                       hintOf(node));
      }
    }
    throw std::runtime_error(
        format("Hadamard-latent table '%s' is read without the inverse transform", lookup->src[0]->name));
  }
}
