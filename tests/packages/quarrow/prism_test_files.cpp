/*
 * Makes the model files that the prism tests read and controls where the engine's log goes. One
 * tiny F32 model is written on first use, and prismModel converts it once for each distinct set of
 * options, so tests share the results and must not change or delete them. Everything lives in one
 * temporary folder that is removed at process exit. The log sink is a single process-wide setting:
 * it is silenced before the tests run, taken over by a LogCapture and silenced again when that
 * ends.
 */
#include "prism_test_files.h"

#include "tiny_gguf.h"

#include "ggml.h"
#include "gguf.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

namespace corvelle::test {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path dir;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "corvelle-prism-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string;
    // afterwards it holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("prism test files: mkdtemp failed");
    dir = pattern;
  }
  ~Folder() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which matters because this runs
    // in a destructor.
    fs::remove_all(dir, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

// An option that changes the converted file must be part of this key, or prismModel would return a
// file made with other settings.
std::string keyOf(const quarrow::tools::ConvertOptions& o) {
  return std::to_string(static_cast<int>(o.weightType)) + "-" + std::to_string(o.fold.blockSize) + "-" +
         std::to_string(o.fold.explicitSigns) + "-" + std::to_string(o.fold.signSeed) + "-" +
         std::to_string(o.fold.latentEmbeddings) + "-" + std::to_string(o.legacyTypeId);
}

void silent(lm_ggml_log_level, const char*, void*) {}

}  // namespace

const std::string& prismSourceModel() {
  static const std::string path = [] {
    TinyGgufOptions o;
    o.embeddingWidth = 128;
    o.feedForwardWidth = 256;
    o.heads = 4;
    o.kvHeads = 2;
    o.name = "corvelle-prism-tiny";
    const std::string file = (folder().dir / "source-f32.gguf").string();
    std::string error;
    if (!writeTinyGguf(file, o, &error)) throw std::runtime_error(error);
    return file;
  }();
  return path;
}

std::string prismModel(const quarrow::tools::ConvertOptions& options) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  // Held during the conversion as well, so two threads asking for the same options cannot both
  // write the file.
  std::lock_guard<std::mutex> lock(mutex);
  const std::string key = keyOf(options);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const std::string file = (folder().dir / ("prism-" + key + ".gguf")).string();
  std::string error;
  if (!quarrow::tools::convertGguf(prismSourceModel(), file, options, &error)) throw std::runtime_error(error);
  made.emplace(key, file);
  return file;
}

std::string prismScratchPath(const std::string& name) {
  static int counter = 0;
  return (folder().dir / (std::to_string(++counter) + "-" + name)).string();
}

void rewriteGguf(const std::string& input, const std::string& output,
                 const std::function<void(lm_gguf_context*)>& edit) {
  lm_ggml_context* data = nullptr;
  lm_gguf_init_params params{};
  params.no_alloc = false;
  params.ctx = &data;
  std::unique_ptr<lm_gguf_context, decltype(&lm_gguf_free)> src(lm_gguf_init_from_file(input.c_str(), params),
                                                                lm_gguf_free);
  // Takes ownership before the check on `src`, so the tensor data is released on every way out. It
  // must also outlive the write, because the tensors added to `dst` belong to it.
  std::unique_ptr<lm_ggml_context, decltype(&lm_ggml_free)> owned(data, lm_ggml_free);
  if (!src) throw std::runtime_error("rewriteGguf: cannot read " + input);
  std::unique_ptr<lm_gguf_context, decltype(&lm_gguf_free)> dst(lm_gguf_init_empty(), lm_gguf_free);
  lm_gguf_set_kv(dst.get(), src.get());
  for (int64_t i = 0; i < lm_gguf_get_n_tensors(src.get()); ++i) {
    lm_ggml_tensor* t = lm_ggml_get_tensor(data, lm_gguf_get_tensor_name(src.get(), i));
    lm_gguf_add_tensor(dst.get(), t);
  }
  // Runs after the source's keys are copied, so an edit replaces or removes them, and before the
  // write.
  edit(dst.get());
  if (!lm_gguf_write_to_file(dst.get(), output.c_str(), false))
    throw std::runtime_error("rewriteGguf: cannot write " + output);
}

namespace {
void captureSink(lm_ggml_log_level, const char* text, void* self) { static_cast<LogCapture*>(self)->append(text); }
}  // namespace

LogCapture::LogCapture() { llama_log_set(captureSink, this); }

// Goes back to silence and not to the sink that was there before, so captures cannot be nested.
LogCapture::~LogCapture() { quietEngineLog(); }

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _text;
}

void LogCapture::append(const char* text) {
  std::lock_guard<std::mutex> lock(_mutex);
  _text += text;
}

void quietEngineLog() { llama_log_set(silent, nullptr); }

namespace {
// The engine's log is long; tests that read it install a LogCapture.
class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override { quietEngineLog(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object.
const auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);
}  // namespace

}  // namespace corvelle::test
