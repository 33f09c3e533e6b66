#pragma once

// Real model files for the prism tests: the tiny llama model at a width the prism
// types accept (128, feed-forward 256), converted by the prism converter, written
// once per test process into a private temporary folder.

#include "prism_gguf.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct lm_gguf_context;

namespace corvelle::test {

// The tiny model in F32, 128 wide.
const std::string& prismSourceModel();

// The source converted with `options`; the same options give the same file.
std::string prismModel(const quarrow::tools::ConvertOptions& options);

// A fresh path in the private folder.
std::string prismScratchPath(const std::string& name);

// Copies `input` to `output` with its metadata edited by `edit` (keys added,
// changed or removed); the tensors are kept as they are.
void rewriteGguf(const std::string& input, const std::string& output,
                 const std::function<void(lm_gguf_context*)>& edit);

// Collects the engine's log lines while alive (and passes errors through quietly).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  void append(const char* text);

 private:
  mutable std::mutex _mutex;
  std::string _text;
};

// Keeps the engine's log quiet for the whole process (installed by the tests' main).
void quietEngineLog();

}  // namespace corvelle::test
