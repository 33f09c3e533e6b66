#pragma once

// Reads the tensors of one model file (safetensors or GGUF) into ggml tensors.
// The file stays open while the reader lives and is read with pread, never mapped: a
// file cut short while it is read is a failed read, not a signal. Every count, size,
// offset and name length the file states is checked before use, so a damaged or
// hostile file gives a null reader, never a crash.
//
// Tensor shapes are in ggml order: ne[0] is the fastest-varying dimension (the last
// of a safetensors "shape"). Stored types: F32, F16, Q8_0 and Q4_0.

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace daubrey {

// Bounds on what a file may declare.
inline constexpr std::size_t kMaxTensors = 65536;
inline constexpr std::size_t kMaxNameBytes = 512;
inline constexpr std::size_t kMaxSafetensorsHeaderBytes = 100u << 20;
inline constexpr std::size_t kMaxMetadataEntries = 65536;
inline constexpr std::size_t kMaxArrayItems = 1u << 20;
inline constexpr std::size_t kMaxStringBytes = 1u << 20;
inline constexpr std::size_t kMaxMetadataBytes = 128u << 20;
inline constexpr uint64_t kMaxDimension = uint64_t{1} << 40;
inline constexpr uint64_t kMaxElements = uint64_t{1} << 48;

struct TensorInfo {
  std::string name;
  lm_ggml_type type = LM_GGML_TYPE_F32;
  int nDims = 0;
  int64_t ne[4] = {1, 1, 1, 1};
  std::size_t offset = 0;  // from the start of the file
  std::size_t bytes = 0;

  int64_t elements() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
};

class WeightsReader {
 public:
  enum class Format { Safetensors, Gguf };

  // Null when the file is missing, not one of the two formats, or inconsistent;
  // the reason then goes to *error when error is not null.
  static std::unique_ptr<WeightsReader> open(const std::string& path, std::string* error = nullptr);
  ~WeightsReader();
  WeightsReader(const WeightsReader&) = delete;
  WeightsReader& operator=(const WeightsReader&) = delete;

  Format format() const { return format_; }
  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  const TensorInfo* find(std::string_view name) const;

  // A new tensor of the stored shape in ctx, of the stored type or of `as` (F32 or F16
  // from any stored type; a quantised type only when stored so). When ctx allocates
  // its data, the values are copied in; in a no_alloc context fill it later with
  // read(). Null when the name is missing or the conversion is not possible.
  lm_ggml_tensor* create(lm_ggml_context* ctx, std::string_view name,
                         std::optional<lm_ggml_type> as = std::nullopt) const;

  // Fills dst (same element count; host memory or a back-end buffer) with the stored
  // values, converted to dst's type as create() allows. False when missing or mismatched.
  bool read(std::string_view name, lm_ggml_tensor* dst) const;

  // The stored values as floats (for small tensors and tests).
  std::optional<std::vector<float>> readFloats(std::string_view name) const;

  // GGUF metadata (empty for safetensors, and for keys missing or of another type).
  std::optional<std::string> metaString(std::string_view key) const;
  std::vector<std::string> metaStrings(std::string_view key) const;

 private:
  WeightsReader() = default;
  bool parseSafetensors(std::string* error);
  bool parseGguf(std::string* error);
  // The stored bytes of t into out (t.bytes long); false when the file no longer holds them.
  bool bytesOf(const TensorInfo& t, void* out) const;

  Format format_ = Format::Safetensors;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::vector<TensorInfo> tensors_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_map<std::string, std::string> metaStrings_;
  std::unordered_map<std::string, std::vector<std::string>> metaArrays_;
};

}  // namespace daubrey
