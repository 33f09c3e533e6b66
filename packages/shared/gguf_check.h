#pragma once

// Reads a GGUF file's header and tensor list and checks every value the engine's loader
// trusts (and asserts on) before the engine sees the file: counts against their limits and
// against each other, lengths against the file, tensor shapes and data ranges. The engine
// aborts the whole process on some out-of-range values, so a file that fails here is never
// handed to it. Standard C++ only: the app and the engine libraries both use it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvelle::gguf_check {

enum class Problem {
  None,
  Unreadable,   // the file cannot be opened or read
  NotGguf,      // no GGUF magic
  Version,      // a: the version
  Truncated,    // the header ends before the file says it does
  TooLong,      // a: what (a key, a text or a list) runs past the end of the file
  BadType,      // a: the key whose value has the wrong or an unknown type
  OutOfRange,   // a: the key or field, b: its value
  Mismatch,     // a: key, b: value, c: the other key, d: its value
  Layers,       // a: block_count's value, b: the layers the tensor list holds
  TensorShape,  // a: the tensor's name
  TensorData,   // a: the tensor's name
  Duplicate,    // a: the key or tensor named twice
};

struct Result {
  Problem problem = Problem::None;
  std::string a, b, c, d;
  bool ok() const { return problem == Problem::None; }
};

// The engine's own limits (its layer and expert tables are this big).
inline constexpr int64_t kMaxLayers = 512;
inline constexpr int64_t kMaxExperts = 512;
inline constexpr int64_t kMaxEmbedding = int64_t(1) << 20;
inline constexpr int64_t kMaxHeads = int64_t(1) << 16;
inline constexpr int64_t kMaxDimension = std::numeric_limits<int32_t>::max();
inline constexpr size_t kMaxTensorName = 63;
inline constexpr uint64_t kMaxKeyLength = 65535;

namespace detail {

enum Type : uint32_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  BOOL = 7,
  STRING = 8,
  ARRAY = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
  TypeCount = 13
};

inline uint64_t scalarSize(uint32_t t) {
  switch (t) {
    case U8:
    case I8:
    case BOOL:
      return 1;
    case U16:
    case I16:
      return 2;
    case U32:
    case I32:
    case F32:
      return 4;
    case U64:
    case I64:
    case F64:
      return 8;
    default:
      return 0;
  }
}

inline bool isInteger(uint32_t t) { return t <= I32 || t == U64 || t == I64 || t == BOOL; }

struct Value {
  uint32_t type = 0;
  uint32_t elementType = 0;   // arrays
  uint64_t count = 0;         // arrays
  std::vector<int64_t> ints;  // integer scalars and integer arrays
  bool negative = false;      // an integer below zero (also in a list)
  std::string text;           // strings
};

class Reader {
 public:
  Reader(std::FILE* f, uint64_t size) : _f(f), _size(size) {}
  uint64_t pos() const { return _pos; }
  uint64_t left() const { return _size - _pos; }
  bool bytes(void* out, uint64_t n) {
    if (n > left()) return false;
    if (n && std::fread(out, 1, size_t(n), _f) != size_t(n)) return false;
    _pos += n;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    // A short skip reads through the stream's buffer: a seek for each of a vocabulary's
    // hundreds of thousands of strings is a system call each.
    if (n <= sizeof(_scratch)) return bytes(_scratch, n);
    if (std::fseek(_f, long(_pos + n), SEEK_SET) != 0) return false;
    _pos += n;
    return true;
  }
  template <typename T>
  bool get(T& v) {
    unsigned char b[sizeof(T)];
    if (!bytes(b, sizeof(T))) return false;
    T out = 0;
    for (size_t i = 0; i < sizeof(T); ++i) out |= T(T(b[i]) << (8 * i));  // GGUF is little-endian
    v = out;
    return true;
  }

 private:
  std::FILE* _f;
  uint64_t _size;
  uint64_t _pos = 0;
  unsigned char _scratch[4096];
};

inline int64_t asSigned(uint32_t type, uint64_t raw, bool* negative) {
  int64_t v = 0;
  switch (type) {
    case I8:
      v = int8_t(raw);
      break;
    case I16:
      v = int16_t(raw);
      break;
    case I32:
      v = int32_t(raw);
      break;
    case I64:
      v = int64_t(raw);
      break;
    case BOOL:
      v = raw != 0;
      break;
    default:
      // An unsigned value too big for int64 counts as out of range like a negative one.
      if (raw > uint64_t(std::numeric_limits<int64_t>::max())) {
        *negative = true;
        return -1;
      }
      v = int64_t(raw);
  }
  if (v < 0) *negative = true;
  return v;
}

inline std::string num(int64_t v) { return std::to_string(v); }

inline Result fail(Problem p, std::string a = {}, std::string b = {}, std::string c = {}, std::string d = {}) {
  return Result{p, std::move(a), std::move(b), std::move(c), std::move(d)};
}

// Reads a string's length and, when `keep`, its bytes (up to `keepMax`; longer ones are skipped).
inline bool readString(Reader& r, std::string* out, uint64_t keepMax, bool* pastEnd) {
  uint64_t n = 0;
  if (!r.get(n)) return false;
  if (n > r.left()) {
    *pastEnd = true;
    return false;
  }
  if (out && n <= keepMax) {
    out->resize(size_t(n));
    return r.bytes(out->data(), n);
  }
  return r.skip(n);
}

struct Parsed {
  std::map<std::string, Value> kv;
  struct Tensor {
    std::string name;
    std::vector<int64_t> dims;
    uint32_t type = 0;
    uint64_t offset = 0;
  };
  std::vector<Tensor> tensors;
  uint64_t dataStart = 0;
  uint64_t fileSize = 0;
  uint32_t alignment = 32;
};

// Keys whose values the checks below read; other values are only walked over.
inline bool keepValue(const std::string& key) {
  if (key.rfind("general.", 0) == 0)
    return key == "general.architecture" || key == "general.alignment" || key == "general.name";
  if (key.rfind("tokenizer.", 0) == 0) return false;  // lengths only (below)
  return true;
}

inline Result parse(std::FILE* f, uint64_t fileSize, Parsed& out) {
  Reader r(f, fileSize);
  out.fileSize = fileSize;
  char magic[4];
  if (!r.bytes(magic, 4)) return fail(Problem::Truncated);
  if (magic[0] != 'G' || magic[1] != 'G' || magic[2] != 'U' || magic[3] != 'F') return fail(Problem::NotGguf);
  uint32_t version = 0;
  if (!r.get(version)) return fail(Problem::Truncated);
  if (version != 2 && version != 3) return fail(Problem::Version, num(version));
  uint64_t nTensorsRaw = 0, nKvRaw = 0;
  if (!r.get(nTensorsRaw) || !r.get(nKvRaw)) return fail(Problem::Truncated);
  const int64_t nTensors = int64_t(nTensorsRaw), nKv = int64_t(nKvRaw);
  // No model has a million tensors or keys; below that a count must still fit the file (the
  // smallest record: a key-value pair takes 13 bytes, a tensor entry 33).
  if (nTensors < 0 || nTensors > (int64_t(1) << 20)) return fail(Problem::OutOfRange, "tensor_count", num(nTensors));
  if (nKv < 0 || nKv > (int64_t(1) << 20)) return fail(Problem::OutOfRange, "kv_count", num(nKv));
  if (uint64_t(nTensors) > r.left() / 33 || uint64_t(nKv) > r.left() / 13) return fail(Problem::Truncated);

  for (int64_t i = 0; i < nKv; ++i) {
    std::string key;
    bool pastEnd = false;
    if (!readString(r, &key, kMaxKeyLength, &pastEnd)) return fail(pastEnd ? Problem::TooLong : Problem::Truncated);
    if (key.size() > kMaxKeyLength) return fail(Problem::TooLong);
    Value v;
    if (!r.get(v.type)) return fail(Problem::Truncated);
    const bool keep = keepValue(key);
    if (v.type == STRING) {
      if (!readString(r, keep ? &v.text : nullptr, 4096, &pastEnd))
        return fail(pastEnd ? Problem::TooLong : Problem::Truncated, key);
    } else if (v.type == ARRAY) {
      uint64_t count = 0;
      if (!r.get(v.elementType) || !r.get(count)) return fail(Problem::Truncated);
      if (v.elementType >= TypeCount || v.elementType == ARRAY) return fail(Problem::BadType, key);
      if (int64_t(count) < 0) return fail(Problem::OutOfRange, key, num(int64_t(count)));
      v.count = count;
      if (v.elementType == STRING) {
        if (count > r.left() / 8) return fail(Problem::TooLong, key);
        for (uint64_t k = 0; k < count; ++k) {
          if (!readString(r, nullptr, 0, &pastEnd)) return fail(pastEnd ? Problem::TooLong : Problem::Truncated, key);
        }
      } else {
        const uint64_t each = scalarSize(v.elementType);
        if (count > r.left() / each) return fail(Problem::TooLong, key);
        if (keep && isInteger(v.elementType) && count <= uint64_t(kMaxLayers)) {
          for (uint64_t k = 0; k < count; ++k) {
            uint64_t raw = 0;
            unsigned char b[8] = {};
            if (!r.bytes(b, each)) return fail(Problem::Truncated);
            for (uint64_t j = 0; j < each; ++j) raw |= uint64_t(b[j]) << (8 * j);
            v.ints.push_back(asSigned(v.elementType, raw, &v.negative));
          }
        } else if (!r.skip(count * each)) {
          return fail(Problem::Truncated);
        }
      }
    } else if (v.type < TypeCount) {
      const uint64_t each = scalarSize(v.type);
      unsigned char b[8] = {};
      if (!r.bytes(b, each)) return fail(Problem::Truncated);
      if (isInteger(v.type)) {
        uint64_t raw = 0;
        for (uint64_t j = 0; j < each; ++j) raw |= uint64_t(b[j]) << (8 * j);
        v.ints.push_back(asSigned(v.type, raw, &v.negative));
      }
    } else {
      return fail(Problem::BadType, key);
    }
    if (out.kv.count(key)) return fail(Problem::Duplicate, key);
    if (keep || key.rfind("tokenizer.ggml.", 0) == 0) out.kv.emplace(key, std::move(v));
  }

  if (auto it = out.kv.find("general.alignment"); it != out.kv.end()) {
    const Value& a = it->second;
    if (a.type != U32) return fail(Problem::BadType, "general.alignment");
    const int64_t al = a.ints.empty() ? 0 : a.ints[0];
    if (al <= 0 || (al & (al - 1)) != 0) return fail(Problem::OutOfRange, "general.alignment", num(al));
    out.alignment = uint32_t(al);
  }

  std::set<std::string> names;
  for (int64_t i = 0; i < nTensors; ++i) {
    Parsed::Tensor t;
    bool pastEnd = false;
    if (!readString(r, &t.name, 4096, &pastEnd)) return fail(pastEnd ? Problem::TooLong : Problem::Truncated);
    if (t.name.size() > kMaxTensorName || t.name.empty()) return fail(Problem::TensorShape, t.name.substr(0, 64));
    if (!names.insert(t.name).second) return fail(Problem::Duplicate, t.name);
    uint32_t nDims = 0;
    if (!r.get(nDims)) return fail(Problem::Truncated);
    if (nDims < 1 || nDims > 4) return fail(Problem::TensorShape, t.name);
    for (uint32_t d = 0; d < nDims; ++d) {
      uint64_t raw = 0;
      if (!r.get(raw)) return fail(Problem::Truncated);
      const int64_t dim = int64_t(raw);
      if (dim < 1 || dim > kMaxDimension) return fail(Problem::TensorShape, t.name);
      t.dims.push_back(dim);
    }
    if (!r.get(t.type) || !r.get(t.offset)) return fail(Problem::Truncated);
    // Every tensor type of the engines is numbered far below this (the library checks the rest).
    if (t.type >= 65536) return fail(Problem::TensorShape, t.name);
    out.tensors.push_back(std::move(t));
  }
  const uint64_t al = out.alignment;
  out.dataStart = (r.pos() + al - 1) / al * al;
  if (nTensors > 0 && out.dataStart > fileSize) return fail(Problem::Truncated);
  return {};
}

inline const Value* find(const Parsed& p, const std::string& key) {
  auto it = p.kv.find(key);
  return it == p.kv.end() ? nullptr : &it->second;
}

// An integer scalar; BadType for any other kind of value, OutOfRange below zero.
inline Result intOf(const Parsed& p, const std::string& key, std::optional<int64_t>& out) {
  out.reset();
  const Value* v = find(p, key);
  if (!v) return {};
  if (v->type == ARRAY || v->type == STRING || !isInteger(v->type) || v->ints.empty())
    return fail(Problem::BadType, key);
  if (v->negative) return fail(Problem::OutOfRange, key, num(v->ints[0]));
  out = v->ints[0];
  return {};
}

// A per-layer count: one integer for every layer, or a list of them (the engine reads lists
// of 32-bit integers or booleans only, and asserts on any other kind).
inline Result perLayer(const Parsed& p, const std::string& key, int64_t layers,
                       std::optional<std::vector<int64_t>>& out) {
  out.reset();
  const Value* v = find(p, key);
  if (!v) return {};
  if (v->type == ARRAY) {
    if (v->elementType != U32 && v->elementType != I32 && v->elementType != BOOL) return fail(Problem::BadType, key);
    if (int64_t(v->count) != layers)
      return fail(Problem::Mismatch, key, num(int64_t(v->count)), "block_count", num(layers));
    if (v->negative) return fail(Problem::OutOfRange, key, num(*std::min_element(v->ints.begin(), v->ints.end())));
    out = v->ints;
    return {};
  }
  std::optional<int64_t> one;
  if (Result r = intOf(p, key, one); !r.ok()) return r;
  out = std::vector<int64_t>(size_t(layers), *one);
  return {};
}

// Architectures that have attention heads in every layer (the recurrent and hybrid ones may
// have layers without).
inline bool attentionEverywhere(const std::string& arch) {
  static const std::set<std::string> all{"llama",   "qwen2",  "qwen3",      "qwen2moe", "qwen3moe", "gemma",
                                         "gemma2",  "gemma3", "phi2",       "phi3",     "mistral3", "smollm3",
                                         "granite", "olmo2",  "starcoder2", "stablelm"};
  return all.count(arch) > 0;
}

inline Result checkModel(const Parsed& p) {
  const Value* archValue = find(p, "general.architecture");
  if (!archValue) return fail(Problem::OutOfRange, "general.architecture", "");
  if (archValue->type != STRING) return fail(Problem::BadType, "general.architecture");
  const std::string arch = archValue->text;
  if (arch.empty() || arch.size() > 64) return fail(Problem::OutOfRange, "general.architecture", arch.substr(0, 64));

  // Tensor data: inside the data section, aligned.
  const uint64_t dataSize = p.fileSize - std::min(p.fileSize, p.dataStart);
  int64_t maxBlock = -1;
  for (const auto& t : p.tensors) {
    // A lower bound of the tensor's size: no type stores an element in under a sixteenth byte.
    long double elements = 1;
    for (int64_t d : t.dims) elements *= (long double)d;
    const long double minBytes = elements / 16;
    if (t.offset % p.alignment != 0 || t.offset > dataSize || minBytes > (long double)(dataSize - t.offset)) {
      return fail(Problem::TensorData, t.name);
    }
    if (t.name.rfind("blk.", 0) == 0) {
      const size_t dot = t.name.find('.', 4);
      if (dot != std::string::npos && dot > 4 && dot - 4 <= 4) {
        const std::string digits = t.name.substr(4, dot - 4);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          maxBlock = std::max<int64_t>(maxBlock, std::stoll(digits));
        }
      }
    }
  }

  // A projector file carries no language-model values.
  if (arch == "clip") return {};
  const std::string k = arch + ".";
  std::optional<int64_t> blocks;
  if (Result r = intOf(p, k + "block_count", blocks); !r.ok()) return r;
  if (!blocks) return fail(Problem::OutOfRange, k + "block_count", "");
  if (*blocks < 1 || *blocks > kMaxLayers) return fail(Problem::OutOfRange, k + "block_count", num(*blocks));
  // One file of a split model holds only some of the layers.
  std::optional<int64_t> splits;
  if (Result r = intOf(p, "split.count", splits); !r.ok()) return r;
  if (splits.value_or(1) <= 1 && maxBlock >= 0 && *blocks > maxBlock + 1)
    return fail(Problem::Layers, num(*blocks), num(maxBlock + 1));

  std::optional<int64_t> embd, ctx, experts, used, groups, groupsUsed;
  for (auto [key, out] :
       {std::pair{"embedding_length", &embd}, std::pair{"context_length", &ctx}, std::pair{"expert_count", &experts},
        std::pair{"expert_used_count", &used}, std::pair{"expert_group_count", &groups},
        std::pair{"expert_group_used_count", &groupsUsed}}) {
    if (Result r = intOf(p, k + key, *out); !r.ok()) return r;
  }
  if (embd && (*embd < 1 || *embd > kMaxEmbedding))
    return fail(Problem::OutOfRange, k + "embedding_length", num(*embd));
  if (ctx && *ctx < 1) return fail(Problem::OutOfRange, k + "context_length", num(*ctx));
  const int64_t nExpert = experts.value_or(0), nUsed = used.value_or(0), nGroups = groups.value_or(0),
                nGroupUsed = groupsUsed.value_or(0);
  if (nExpert > kMaxExperts) return fail(Problem::OutOfRange, k + "expert_count", num(nExpert));
  if (nUsed > nExpert)
    return fail(Problem::Mismatch, k + "expert_used_count", num(nUsed), k + "expert_count", num(nExpert));
  if (nExpert > 0) {
    if (nUsed < 1) return fail(Problem::OutOfRange, k + "expert_used_count", num(nUsed));
    if (nGroups >= nExpert)
      return fail(Problem::Mismatch, k + "expert_group_count", num(nGroups), k + "expert_count", num(nExpert));
    if (nGroups > 1) {
      if (nExpert % nGroups != 0)
        return fail(Problem::Mismatch, k + "expert_count", num(nExpert), k + "expert_group_count", num(nGroups));
      if (nGroupUsed < 1 || nGroupUsed >= nGroups)
        return fail(Problem::Mismatch, k + "expert_group_used_count", num(nGroupUsed), k + "expert_group_count",
                    num(nGroups));
    }
  } else if (nGroups != 0) {
    return fail(Problem::Mismatch, k + "expert_group_count", num(nGroups), k + "expert_count", num(nExpert));
  }

  std::optional<std::vector<int64_t>> heads, kvHeads, ff;
  if (Result r = perLayer(p, k + "attention.head_count", *blocks, heads); !r.ok()) return r;
  if (Result r = perLayer(p, k + "attention.head_count_kv", *blocks, kvHeads); !r.ok()) return r;
  if (Result r = perLayer(p, k + "feed_forward_length", *blocks, ff); !r.ok()) return r;
  std::optional<int64_t> keyLength, valueLength;
  if (Result r = intOf(p, k + "attention.key_length", keyLength); !r.ok()) return r;
  if (Result r = intOf(p, k + "attention.value_length", valueLength); !r.ok()) return r;
  int64_t maxHeads = 0;
  for (int64_t layer = 0; heads && layer < *blocks; ++layer) {
    const int64_t h = (*heads)[size_t(layer)];
    const int64_t kvh = kvHeads ? (*kvHeads)[size_t(layer)] : h;
    if (h > kMaxHeads) return fail(Problem::OutOfRange, k + "attention.head_count", num(h));
    if (h < 1 && attentionEverywhere(arch)) return fail(Problem::OutOfRange, k + "attention.head_count", num(h));
    if (h > 0 && kvh < 1) return fail(Problem::OutOfRange, k + "attention.head_count_kv", num(kvh));
    if (kvh > h && h > 0)
      return fail(Problem::Mismatch, k + "attention.head_count_kv", num(kvh), k + "attention.head_count", num(h));
    // Each key-value head serves the same number of query heads (the engine asserts on it).
    if (h > 0 && kvh > 0 && h % kvh != 0)
      return fail(Problem::Mismatch, k + "attention.head_count", num(h), k + "attention.head_count_kv", num(kvh));
    maxHeads = std::max(maxHeads, h);
  }
  if (!heads && attentionEverywhere(arch)) return fail(Problem::OutOfRange, k + "attention.head_count", "");
  if (maxHeads > 0) {
    // Without its own key the head width is the embedding split over the heads.
    if (!keyLength && embd && *embd / maxHeads < 1)
      return fail(Problem::Mismatch, k + "attention.head_count", num(maxHeads), k + "embedding_length", num(*embd));
    if (keyLength && (*keyLength < 1 || *keyLength > kMaxEmbedding))
      return fail(Problem::OutOfRange, k + "attention.key_length", num(*keyLength));
    if (valueLength && (*valueLength < 1 || *valueLength > kMaxEmbedding))
      return fail(Problem::OutOfRange, k + "attention.value_length", num(*valueLength));
    // The rotary embedding turns pairs of a head's values: an odd count, or more than the
    // head holds, aborts the engine's kernel at the first decode.
    const int64_t h0 = (*heads)[0];
    if (attentionEverywhere(arch) && h0 > 0) {
      std::optional<int64_t> rot;
      if (Result r = intOf(p, k + "rope.dimension_count", rot); !r.ok()) return r;
      const int64_t width = keyLength ? *keyLength : embd ? *embd / h0 : 0;
      const int64_t dims = rot.value_or(width);
      if (dims % 2 != 0 || (width > 0 && dims > width))
        return fail(Problem::OutOfRange, k + "rope.dimension_count", num(dims));
    }
  }
  // Values the engine reads with one fixed type and asserts on any other.
  if (const Value* v = find(p, k + "rope.scaling.type"); v && v->type == STRING) {
    static const std::set<std::string> known{"none", "linear", "yarn", "longrope"};
    if (!known.count(v->text)) return fail(Problem::OutOfRange, k + "rope.scaling.type", v->text.substr(0, 64));
  }
  if (const Value* v = find(p, k + "classifier.output_labels"); v && (v->type != ARRAY || v->elementType != STRING))
    return fail(Problem::BadType, k + "classifier.output_labels");
  for (int64_t layer = 0; ff && layer < *blocks; ++layer) {
    const int64_t w = (*ff)[size_t(layer)];
    if (w > kMaxDimension) return fail(Problem::OutOfRange, k + "feed_forward_length", num(w));
  }

  // The vocabulary: its parallel lists are read by token index.
  const Value* tokens = find(p, "tokenizer.ggml.tokens");
  if (tokens && (tokens->type != ARRAY || tokens->elementType != STRING))
    return fail(Problem::BadType, "tokenizer.ggml.tokens");
  for (auto [key, type] : {std::pair{"tokenizer.ggml.scores", F32}, std::pair{"tokenizer.ggml.token_type", I32}}) {
    const Value* v = find(p, key);
    if (!v) continue;
    if (v->type != ARRAY || v->elementType != uint32_t(type)) return fail(Problem::BadType, key);
    if (tokens && v->count != tokens->count)
      return fail(Problem::Mismatch, key, num(int64_t(v->count)), "tokenizer.ggml.tokens", num(int64_t(tokens->count)));
  }
  if (const Value* m = find(p, "tokenizer.ggml.merges"); m && (m->type != ARRAY || m->elementType != STRING))
    return fail(Problem::BadType, "tokenizer.ggml.merges");
  // Read as 32-bit ids, and as bytes.
  if (const Value* v = find(p, "tokenizer.ggml.suppress_tokens");
      v && (v->type != ARRAY || (v->elementType != I32 && v->elementType != U32)))
    return fail(Problem::BadType, "tokenizer.ggml.suppress_tokens");
  if (const Value* v = find(p, "tokenizer.ggml.precompiled_charsmap");
      v && (v->type != ARRAY || (v->elementType != U8 && v->elementType != I8)))
    return fail(Problem::BadType, "tokenizer.ggml.precompiled_charsmap");
  return {};
}

}  // namespace detail

// Checks the file at `path` (UTF-8 on every platform).
inline Result checkFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return detail::fail(Problem::Unreadable);
  Result out;
  if (std::fseek(f, 0, SEEK_END) != 0) {
    std::fclose(f);
    return detail::fail(Problem::Unreadable);
  }
  const long end = std::ftell(f);
  std::rewind(f);
  if (end < 0) {
    std::fclose(f);
    return detail::fail(Problem::Unreadable);
  }
  detail::Parsed parsed;
  out = detail::parse(f, uint64_t(end), parsed);
  std::fclose(f);
  if (!out.ok()) return out;
  return detail::checkModel(parsed);
}

// The model's own name (`general.name`, at most 4096 bytes), or none when the file has none
// or cannot be read as GGUF.
inline std::optional<std::string> modelName(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  long end = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
  std::rewind(f);
  detail::Parsed parsed;
  const bool read = end >= 0 && detail::parse(f, uint64_t(end), parsed).ok();
  std::fclose(f);
  if (!read) return std::nullopt;
  const detail::Value* v = detail::find(parsed, "general.name");
  if (!v || v->type != detail::STRING || v->text.empty()) return std::nullopt;
  return v->text;
}

// Whether the engine must not be given the file: a damaged GGUF file. A file that is no GGUF
// at all (or cannot be opened) is left to the engine, which says so itself.
inline bool refuse(const Result& r) {
  return !r.ok() && r.problem != Problem::NotGguf && r.problem != Problem::Unreadable;
}

// A short English form of a problem, for the engine's own error texts and logs.
inline std::string describe(const Result& r) {
  switch (r.problem) {
    case Problem::None:
      return {};
    case Problem::Unreadable:
      return "the file cannot be read";
    case Problem::NotGguf:
      return "no GGUF header";
    case Problem::Version:
      return "GGUF version " + r.a + " is not supported";
    case Problem::Truncated:
      return "the file ends inside its header";
    case Problem::TooLong:
      return "a text or list in the header runs past the end of the file" +
             (r.a.empty() ? std::string() : " (" + r.a + ")");
    case Problem::BadType:
      return r.a + " has a value of the wrong type";
    case Problem::OutOfRange:
      return r.a + " is out of range (" + r.b + ")";
    case Problem::Mismatch:
      return r.a + " (" + r.b + ") does not fit " + r.c + " (" + r.d + ")";
    case Problem::Layers:
      return "block_count is " + r.a + " but the file holds " + r.b + " layers";
    case Problem::TensorShape:
      return "tensor " + r.a + " has an impossible shape";
    case Problem::TensorData:
      return "the data of tensor " + r.a + " lies outside the file";
    case Problem::Duplicate:
      return r.a + " appears twice";
  }
  return {};
}

}  // namespace corvelle::gguf_check
