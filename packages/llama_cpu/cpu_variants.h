#pragma once

// The CPU kernels are built several times, once per instruction-set level, each as a
// loadable back end next to the llama library. At start the best one the processor
// (and its operating system) supports is loaded; one that fails to load gives way to
// the next. The build machine's processor never matters.

#include <functional>
#include <string>
#include <vector>

namespace corvelle::llama_cpu {

struct CpuFeatures {
  bool sse42 = false;
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool bmi2 = false;
  bool avx512 = false;  // F, CD, VL, DQ and BW, with the operating system saving their state
  bool avx512vnni = false;
  bool avx512bf16 = false;
};

// The processor this runs on.
CpuFeatures detectCpuFeatures();

// The variants the features allow, best first. Names match the built libraries
// (libggml-cpu-<name>.so).
std::vector<std::string> usableVariants(const CpuFeatures& features);

// usableVariants() of this processor; CORVELLE_CPU_VARIANT=<name> moves that one to the
// front (to compare levels on one machine), when the processor supports it.
std::vector<std::string> candidateVariants();

// Where the modules are: the folder of the library itself, with a trailing slash.
std::string variantDirectory();
std::string variantPath(const std::string& directory, const std::string& name);

// Tries `load` on each name in turn; the first that loads. Empty when none did.
std::string loadFirst(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& load);

// The variant the process runs on, empty until one was loaded.
std::string loadedVariant();
void setLoadedVariant(const std::string& name);

}  // namespace corvelle::llama_cpu

// For the engines, which see only the library's C symbols.
extern "C" __attribute__((visibility("default"))) const char* corvelle_cpu_variant(void);
