#include "weights.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace daubrey {

namespace {

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

bool supportedStoredType(lm_ggml_type type) {
  switch (type) {
    case LM_GGML_TYPE_F32:
    case LM_GGML_TYPE_F16:
    case LM_GGML_TYPE_BF16:
    case LM_GGML_TYPE_Q8_0:
    case LM_GGML_TYPE_Q4_0:
      return true;
    default:
      return false;
  }
}

// Every dimension within the cap, and their product with zeros counted as one as well:
// a zero elsewhere must not let the others multiply past what an int64 holds.
bool shapeFits(const uint64_t* dims, std::size_t n) {
  uint64_t product = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (dims[i] > kMaxDimension || __builtin_mul_overflow(product, std::max<uint64_t>(dims[i], 1), &product) ||
        product > kMaxElements)
      return false;
  }
  return true;
}

// Bytes of a tensor of this type and shape, or nullopt when a dimension is
// negative, a row does not fill whole blocks, or the product overflows.
std::optional<std::size_t> byteSize(lm_ggml_type type, const int64_t ne[4]) {
  uint64_t dims[4];
  for (int i = 0; i < 4; ++i) {
    if (ne[i] < 0) return std::nullopt;
    dims[i] = static_cast<uint64_t>(ne[i]);
  }
  if (!shapeFits(dims, 4)) return std::nullopt;
  const int64_t block = lm_ggml_blck_size(type);
  if (block <= 0 || ne[0] % block != 0) return std::nullopt;
  std::size_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(ne[0] / block), lm_ggml_type_size(type), &total))
    return std::nullopt;
  for (int i = 1; i < 4; ++i)
    if (__builtin_mul_overflow(total, static_cast<std::size_t>(ne[i]), &total)) return std::nullopt;
  if (total > std::numeric_limits<std::size_t>::max() / 2) return std::nullopt;
  return total;
}

// Reads `n` bytes at `offset`; false on an error or when the file ends first, which is how a
// file that shrinks while it is read shows (a mapped file would raise SIGBUS instead).
bool readFully(int fd, void* out, std::size_t n, std::size_t offset) {
  auto* dst = static_cast<uint8_t*>(out);
  while (n > 0) {
    const std::size_t ask = std::min<std::size_t>(n, std::size_t{1} << 30);
    const ssize_t got = ::pread(fd, dst, ask, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    offset += static_cast<std::size_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A bounded cursor over the file, read through a buffer of its own.
struct Cursor {
  static constexpr std::size_t kChunk = 1u << 20;
  int fd;
  std::size_t size;
  std::size_t pos = 0;
  bool ok = true;
  std::vector<uint8_t> buffer;
  std::size_t bufferStart = 0;

  bool take(void* out, std::size_t n) {
    if (!ok || n > size - pos) return ok = false;
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (pos < bufferStart || pos >= bufferStart + buffer.size()) {
        buffer.resize(std::min(kChunk, size - pos));
        bufferStart = pos;
        if (!readFully(fd, buffer.data(), buffer.size(), pos)) {
          buffer.clear();
          return ok = false;
        }
      }
      const std::size_t have = std::min(n, bufferStart + buffer.size() - pos);
      std::memcpy(dst, buffer.data() + (pos - bufferStart), have);
      dst += have;
      pos += have;
      n -= have;
    }
    return true;
  }
  template <typename T>
  T get() {
    T value{};
    take(&value, sizeof value);
    return value;
  }
  bool skip(std::size_t n) {
    if (!ok || n > size - pos) return ok = false;
    pos += n;
    return true;
  }
  std::string string(std::size_t cap) {
    const uint64_t n = get<uint64_t>();
    if (!ok || n > cap || n > size - pos) {
      ok = false;
      return {};
    }
    std::string s(static_cast<std::size_t>(n), '\0');
    if (!take(s.data(), s.size())) return {};
    return s;
  }
};

// GGUF value types.
enum : uint32_t { kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64 };

std::size_t scalarBytes(uint32_t type) {
  switch (type) {
    case kU8:
    case kI8:
    case kBool:
      return 1;
    case kU16:
    case kI16:
      return 2;
    case kU32:
    case kI32:
    case kF32:
      return 4;
    case kU64:
    case kI64:
    case kF64:
      return 8;
    default:
      return 0;
  }
}

// --- a minimal reader for the safetensors header (a flat JSON object) ---------------

struct Json {
  const char* p;
  const char* end;
  bool ok = true;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool eat(char c) {
    ws();
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool expect(char c) { return eat(c) || (ok = false); }
  std::string string() {
    ws();
    std::string out;
    if (p >= end || *p != '"') {
      ok = false;
      return out;
    }
    ++p;
    while (p < end && *p != '"') {
      if (*p == '\\') {
        if (++p >= end) break;
        switch (*p) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'u': {
            // Names are ASCII in practice; keep other code points as '?'.
            if (end - p < 5) {
              ok = false;
              return out;
            }
            unsigned v = 0;
            for (int i = 1; i <= 4; ++i) {
              const char h = p[i];
              v = v * 16 + (h >= '0' && h <= '9'   ? h - '0'
                            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                   : 0);
            }
            out += v < 0x80 ? static_cast<char>(v) : '?';
            p += 4;
            break;
          }
          default:
            out += *p;
        }
        ++p;
      } else {
        out += *p++;
      }
      if (out.size() > kMaxStringBytes) {
        ok = false;
        return out;
      }
    }
    if (p >= end) {
      ok = false;
      return out;
    }
    ++p;
    return out;
  }
  std::optional<uint64_t> integer() {
    ws();
    uint64_t v = 0;
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9') {
      const uint64_t digit = static_cast<uint64_t>(*p - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
      ++p;
    }
    if (p == start) return std::nullopt;
    return v;
  }
  // Skips one value of any kind without recursion.
  void skipValue() {
    ws();
    int depth = 0;
    do {
      if (p >= end) {
        ok = false;
        return;
      }
      const char c = *p;
      if (c == '"') {
        string();
        if (!ok) return;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++p;
      } else if (c == '}' || c == ']') {
        if (--depth < 0) {
          ok = false;
          return;
        }
        ++p;
      } else {
        ++p;
        if (depth == 0) {
          while (p < end && *p != ',' && *p != '}' && *p != ']') ++p;
        }
      }
      ws();
    } while (depth > 0);
  }
};

std::optional<lm_ggml_type> safetensorsType(const std::string& dtype) {
  if (dtype == "F32") return LM_GGML_TYPE_F32;
  if (dtype == "F16") return LM_GGML_TYPE_F16;
  if (dtype == "BF16") return LM_GGML_TYPE_BF16;
  return std::nullopt;
}

std::size_t safetensorsElementBytes(const std::string& dtype) {
  static const std::pair<const char*, std::size_t> kSizes[] = {
      {"F64", 8}, {"F32", 4},  {"F16", 2}, {"BF16", 2}, {"I64", 8}, {"I32", 4},     {"I16", 2},    {"I8", 1},
      {"U8", 1},  {"BOOL", 1}, {"U16", 2}, {"U32", 4},  {"U64", 8}, {"F8_E4M3", 1}, {"F8_E5M2", 1}};
  for (const auto& [name, bytes] : kSizes)
    if (dtype == name) return bytes;
  return 0;
}

bool convertRows(const TensorInfo& t, const uint8_t* src, lm_ggml_type to, uint8_t* dst) {
  const int64_t rows = t.ne[1] * t.ne[2] * t.ne[3];
  const std::size_t srcRow = lm_ggml_row_size(t.type, t.ne[0]);
  const std::size_t dstRow = lm_ggml_row_size(to, t.ne[0]);
  const auto* traits = lm_ggml_get_type_traits(t.type);
  if (!traits || !traits->to_float) return false;
  std::vector<float> row;
  if (to != LM_GGML_TYPE_F32) row.resize(static_cast<std::size_t>(t.ne[0]));
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* in = src + r * srcRow;
    uint8_t* out = dst + r * dstRow;
    if (to == LM_GGML_TYPE_F32) {
      traits->to_float(in, reinterpret_cast<float*>(out), t.ne[0]);
    } else {
      traits->to_float(in, row.data(), t.ne[0]);
      lm_ggml_fp32_to_fp16_row(row.data(), reinterpret_cast<lm_ggml_fp16_t*>(out), t.ne[0]);
    }
  }
  return true;
}

bool convertible(lm_ggml_type from, lm_ggml_type to) {
  return from == to || to == LM_GGML_TYPE_F32 || to == LM_GGML_TYPE_F16;
}

}  // namespace

std::unique_ptr<WeightsReader> WeightsReader::open(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(error, "cannot open " + path);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) {
    ::close(fd);
    fail(error, "not a model file: " + path);
    return nullptr;
  }
  std::unique_ptr<WeightsReader> reader(new WeightsReader());
  reader->fd_ = fd;
  reader->size_ = static_cast<std::size_t>(st.st_size);
  char magic[4] = {};
  if (!readFully(fd, magic, sizeof magic, 0)) {
    fail(error, "cannot read " + path);
    return nullptr;
  }
  const bool gguf = std::memcmp(magic, "GGUF", 4) == 0;
  reader->format_ = gguf ? Format::Gguf : Format::Safetensors;
  if (!(gguf ? reader->parseGguf(error) : reader->parseSafetensors(error))) return nullptr;
  return reader;
}

WeightsReader::~WeightsReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool WeightsReader::bytesOf(const TensorInfo& t, void* out) const { return readFully(fd_, out, t.bytes, t.offset); }

bool WeightsReader::parseSafetensors(std::string* error) {
  uint64_t headerBytes = 0;
  if (!readFully(fd_, &headerBytes, 8, 0)) return fail(error, "not a safetensors file (header size)");
  if (headerBytes < 2 || headerBytes > kMaxSafetensorsHeaderBytes || headerBytes > size_ - 8)
    return fail(error, "not a safetensors file (header size)");
  const std::size_t dataStart = 8 + static_cast<std::size_t>(headerBytes);
  const std::size_t dataBytes = size_ - dataStart;
  std::vector<char> header(static_cast<std::size_t>(headerBytes));
  if (!readFully(fd_, header.data(), header.size(), 8)) return fail(error, "the file changed while it was read");
  Json json{header.data(), header.data() + header.size()};
  if (!json.expect('{')) return fail(error, "not a safetensors file (header)");
  if (!json.eat('}')) {
    do {
      std::string name = json.string();
      if (!json.ok || !json.expect(':')) return fail(error, "safetensors header is damaged");
      if (name.size() > kMaxNameBytes) return fail(error, "safetensors tensor name too long");
      if (name == "__metadata__") {
        json.skipValue();
        if (!json.ok) return fail(error, "safetensors header is damaged");
        continue;
      }
      if (!json.expect('{')) return fail(error, "safetensors header is damaged");
      std::string dtype;
      std::vector<uint64_t> shape;
      std::vector<uint64_t> offsets;
      bool sawOffsets = false;
      if (!json.eat('}')) {
        do {
          const std::string field = json.string();
          if (!json.ok || !json.expect(':')) return fail(error, "safetensors header is damaged");
          if (field == "dtype") {
            dtype = json.string();
          } else if (field == "shape" || field == "data_offsets") {
            std::vector<uint64_t>& into = field == "shape" ? shape : offsets;
            sawOffsets = sawOffsets || field == "data_offsets";
            if (!json.expect('[')) break;
            if (!json.eat(']')) {
              do {
                const std::optional<uint64_t> v = json.integer();
                if (!v || into.size() >= 8) return fail(error, "safetensors tensor " + name + " has a bad shape");
                into.push_back(*v);
              } while (json.eat(','));
              if (!json.expect(']')) break;
            }
          } else {
            json.skipValue();
          }
        } while (json.ok && json.eat(','));
        if (!json.expect('}')) return fail(error, "safetensors header is damaged");
      }
      if (!json.ok) return fail(error, "safetensors header is damaged");
      if (!sawOffsets || offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > dataBytes)
        return fail(error, "safetensors tensor " + name + " lies outside the file");
      const std::size_t element = safetensorsElementBytes(dtype);
      if (element == 0) return fail(error, "safetensors tensor " + name + " has an unknown type " + dtype);
      // Each dimension is capped as GGUF's are: a zero elsewhere keeps the product small,
      // and a dimension past the signed range would turn negative in the tensor's shape.
      if (!shapeFits(shape.data(), shape.size())) return fail(error, "tensor " + name + " is too large");
      uint64_t count = 1;
      for (uint64_t d : shape) count *= d;
      if (count * element != offsets[1] - offsets[0])
        return fail(error, "safetensors tensor " + name + " does not match its byte range");
      // Integer tensors (such as position ids) are no weights: checked, not listed.
      const std::optional<lm_ggml_type> type = safetensorsType(dtype);
      if (!type) continue;
      if (shape.size() > 4) return fail(error, "safetensors tensor " + name + " has more than four dimensions");
      if (tensors_.size() >= kMaxTensors) return fail(error, "too many tensors");
      TensorInfo t;
      t.name = std::move(name);
      t.type = *type;
      t.nDims = static_cast<int>(shape.size());
      for (std::size_t i = 0; i < shape.size(); ++i) t.ne[i] = static_cast<int64_t>(shape[shape.size() - 1 - i]);
      t.offset = dataStart + static_cast<std::size_t>(offsets[0]);
      t.bytes = static_cast<std::size_t>(offsets[1] - offsets[0]);
      if (!index_.emplace(t.name, tensors_.size()).second)
        return fail(error, "safetensors tensor " + t.name + " appears twice");
      tensors_.push_back(std::move(t));
    } while (json.eat(','));
    if (!json.expect('}')) return fail(error, "safetensors header is damaged");
  }
  if (!json.ok) return fail(error, "safetensors header is damaged");
  return true;
}

bool WeightsReader::parseGguf(std::string* error) {
  Cursor c{fd_, size_};
  c.skip(4);
  const uint32_t version = c.get<uint32_t>();
  if (version < 2 || version > 3) return fail(error, "unsupported GGUF version");
  const uint64_t nTensors = c.get<uint64_t>();
  const uint64_t nKv = c.get<uint64_t>();
  if (!c.ok || nTensors > kMaxTensors || nKv > kMaxMetadataEntries) return fail(error, "GGUF counts out of range");

  std::size_t alignment = 32;
  // Strings cost more in memory than in the file (an empty one takes 8 bytes there):
  // what the metadata keeps is capped as a whole.
  std::size_t kept = 0;
  const auto keep = [&](const std::string& s) {
    kept += s.size() + sizeof(std::string);
    return kept <= kMaxMetadataBytes;
  };
  for (uint64_t i = 0; i < nKv && c.ok; ++i) {
    std::string key = c.string(kMaxNameBytes);
    const uint32_t type = c.get<uint32_t>();
    if (!c.ok) break;
    if (type == kString) {
      std::string value = c.string(kMaxStringBytes);
      if (c.ok && !keep(value)) return fail(error, "GGUF metadata is too large");
      if (c.ok) metaStrings_[key] = std::move(value);
    } else if (type == kArray) {
      const uint32_t itemType = c.get<uint32_t>();
      const uint64_t n = c.get<uint64_t>();
      if (!c.ok || n > kMaxArrayItems) return fail(error, "GGUF array out of range");
      if (itemType == kString) {
        std::vector<std::string> items;
        items.reserve(static_cast<std::size_t>(std::min<uint64_t>(n, 4096)));
        for (uint64_t k = 0; k < n && c.ok; ++k) {
          items.push_back(c.string(kMaxStringBytes));
          if (!keep(items.back())) return fail(error, "GGUF metadata is too large");
        }
        if (c.ok) metaArrays_[key] = std::move(items);
      } else {
        const std::size_t bytes = scalarBytes(itemType);
        if (bytes == 0) return fail(error, "GGUF array of an unknown type");
        c.skip(bytes * static_cast<std::size_t>(n));
      }
    } else {
      const std::size_t bytes = scalarBytes(type);
      if (bytes == 0) return fail(error, "GGUF value of an unknown type");
      if (key == "general.alignment" && type == kU32) {
        const uint32_t a = c.get<uint32_t>();
        if (a == 0 || (a & (a - 1)) != 0 || a > 65536) return fail(error, "GGUF alignment out of range");
        alignment = a;
      } else {
        c.skip(bytes);
      }
    }
  }
  if (!c.ok) return fail(error, "GGUF metadata is damaged");

  std::vector<std::pair<TensorInfo, uint64_t>> infos;
  infos.reserve(static_cast<std::size_t>(nTensors));
  for (uint64_t i = 0; i < nTensors; ++i) {
    TensorInfo t;
    t.name = c.string(kMaxNameBytes);
    const uint32_t nDims = c.get<uint32_t>();
    if (!c.ok || nDims < 1 || nDims > 4) return fail(error, "GGUF tensor info is damaged");
    t.nDims = static_cast<int>(nDims);
    for (uint32_t d = 0; d < nDims; ++d) {
      const uint64_t n = c.get<uint64_t>();
      if (n > kMaxDimension) return fail(error, "GGUF tensor " + t.name + " is too large");
      t.ne[d] = static_cast<int64_t>(n);
    }
    const uint32_t type = c.get<uint32_t>();
    const uint64_t offset = c.get<uint64_t>();
    if (!c.ok) return fail(error, "GGUF tensor info is damaged");
    if (type >= LM_GGML_TYPE_COUNT || !supportedStoredType(static_cast<lm_ggml_type>(type)))
      return fail(error, "GGUF tensor " + t.name + " has an unsupported type");
    t.type = static_cast<lm_ggml_type>(type);
    const std::optional<std::size_t> bytes = byteSize(t.type, t.ne);
    if (!bytes) return fail(error, "GGUF tensor " + t.name + " has a bad shape");
    t.bytes = *bytes;
    infos.emplace_back(std::move(t), offset);
  }
  const std::size_t dataStart = (c.pos + alignment - 1) / alignment * alignment;
  if (dataStart > size_) return fail(error, "GGUF file is truncated");
  for (auto& [t, offset] : infos) {
    if (offset > size_ - dataStart || t.bytes > size_ - dataStart - offset)
      return fail(error, "GGUF tensor " + t.name + " lies outside the file");
    t.offset = dataStart + static_cast<std::size_t>(offset);
    if (!index_.emplace(t.name, tensors_.size()).second) return fail(error, "GGUF tensor " + t.name + " appears twice");
    tensors_.push_back(std::move(t));
  }
  return true;
}

const TensorInfo* WeightsReader::find(std::string_view name) const {
  const auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &tensors_[it->second];
}

lm_ggml_tensor* WeightsReader::create(lm_ggml_context* ctx, std::string_view name,
                                      std::optional<lm_ggml_type> as) const {
  const TensorInfo* t = find(name);
  if (!t || !ctx) return nullptr;
  const lm_ggml_type type = as.value_or(t->type);
  if (!convertible(t->type, type) || t->ne[0] % lm_ggml_blck_size(type) != 0) return nullptr;
  lm_ggml_tensor* tensor = lm_ggml_new_tensor(ctx, type, std::max(t->nDims, 1), t->ne);
  if (!tensor) return nullptr;
  // ggml keeps 63 bytes of a name; the full name stays in the reader.
  lm_ggml_set_name(tensor, std::string(name.substr(name.size() > 63 ? name.size() - 63 : 0)).c_str());
  if (tensor->data && !read(name, tensor)) return nullptr;
  return tensor;
}

bool WeightsReader::read(std::string_view name, lm_ggml_tensor* dst) const {
  const TensorInfo* t = find(name);
  if (!t || !dst || !dst->data || lm_ggml_nelements(dst) != t->elements() || dst->ne[0] != t->ne[0]) return false;
  if (!convertible(t->type, dst->type) || !lm_ggml_is_contiguous(dst)) return false;
  const bool host = !dst->buffer || lm_ggml_backend_buffer_is_host(dst->buffer);
  if (dst->type == t->type && host) return bytesOf(*t, dst->data);
  std::vector<uint8_t> stored(t->bytes);
  if (!bytesOf(*t, stored.data())) return false;
  if (dst->type == t->type) {
    lm_ggml_backend_tensor_set(dst, stored.data(), 0, t->bytes);
    return true;
  }
  if (host) return convertRows(*t, stored.data(), dst->type, static_cast<uint8_t*>(dst->data));
  std::vector<uint8_t> staging(lm_ggml_nbytes(dst));
  if (!convertRows(*t, stored.data(), dst->type, staging.data())) return false;
  lm_ggml_backend_tensor_set(dst, staging.data(), 0, staging.size());
  return true;
}

std::optional<std::vector<float>> WeightsReader::readFloats(std::string_view name) const {
  const TensorInfo* t = find(name);
  if (!t) return std::nullopt;
  std::vector<float> out(static_cast<std::size_t>(t->elements()));
  if (t->type == LM_GGML_TYPE_F32) {
    if (!bytesOf(*t, out.data())) return std::nullopt;
    return out;
  }
  std::vector<uint8_t> stored(t->bytes);
  if (!bytesOf(*t, stored.data())) return std::nullopt;
  if (!convertRows(*t, stored.data(), LM_GGML_TYPE_F32, reinterpret_cast<uint8_t*>(out.data()))) return std::nullopt;
  return out;
}

std::optional<std::string> WeightsReader::metaString(std::string_view key) const {
  const auto it = metaStrings_.find(std::string(key));
  if (it == metaStrings_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> WeightsReader::metaStrings(std::string_view key) const {
  const auto it = metaArrays_.find(std::string(key));
  return it == metaArrays_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace daubrey
