/*
 * Turns the processor's instruction sets into an ordered list of kernel builds and hands their
 * names to a caller's loader until one succeeds. Features flow from detectCpuFeatures through
 * usableVariants and candidateVariants to loadFirst, while variantDirectory and variantPath give
 * the file of a name. loadFirst does not record its result: loadedVariant and corvelle_cpu_variant
 * give an empty string until setLoadedVariant is called.
 */
#include "cpu_variants.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace corvelle::llama_cpu {

namespace {

std::mutex g_mutex;
std::string g_loaded;

}  // namespace

CpuFeatures detectCpuFeatures() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  // The compiler's run-time check also asks the operating system whether it saves the
  // wider registers (XGETBV), which cpuid alone does not tell.
  __builtin_cpu_init();
  f.sse42 = __builtin_cpu_supports("sse4.2");
  f.avx = __builtin_cpu_supports("avx");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.f16c = __builtin_cpu_supports("f16c");
  f.bmi2 = __builtin_cpu_supports("bmi2");
  f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw");
  f.avx512vnni = __builtin_cpu_supports("avx512vnni");
  f.avx512bf16 = __builtin_cpu_supports("avx512bf16");
#endif
  return f;
}

std::vector<std::string> usableVariants(const CpuFeatures& f) {
  std::vector<std::string> out;
  // With sse42 and avx but no avx2 the list is just x64_v2; without sse42 it is empty, and
  // loadFirst then returns an empty name.
  const bool v3 = f.sse42 && f.avx && f.avx2 && f.fma && f.f16c && f.bmi2;
  if (v3 && f.avx512 && f.avx512vnni && f.avx512bf16) out.emplace_back("avx512_vnni");
  if (v3 && f.avx512) out.emplace_back("avx512");
  if (v3) out.emplace_back("avx2");
  if (f.sse42) out.emplace_back("x64_v2");
  return out;
}

std::vector<std::string> candidateVariants() {
  std::vector<std::string> names = usableVariants(detectCpuFeatures());
  if (const char* wanted = std::getenv("CORVELLE_CPU_VARIANT"); wanted && *wanted) {
    const auto it = std::find(names.begin(), names.end(), std::string(wanted));
    // Only the wanted name moves, so the fallbacks stay best first: avx512, avx2, x64_v2 with avx2
    // wanted becomes avx2, avx512, x64_v2.
    if (it != names.end()) std::rotate(names.begin(), it, it + 1);
  }
  return names;
}

std::string variantDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&corvelle_cpu_variant), &info) && info.dli_fname) {
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // The slash is kept because variantPath joins the two parts without adding one.
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  }
  return "./";
}

std::string variantPath(const std::string& directory, const std::string& name) {
  return directory + "libcorvelle_cpu_" + name + ".so";
}

std::string loadFirst(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& load) {
  for (const std::string& name : names) {
    // Stops at the first success, so later names are never passed to load.
    if (load(name)) return name;
  }
  return {};
}

std::string loadedVariant() {
  std::lock_guard lock(g_mutex);
  return g_loaded;
}

void setLoadedVariant(const std::string& name) {
  std::lock_guard lock(g_mutex);
  g_loaded = name;
}

}  // namespace corvelle::llama_cpu

extern "C" const char* corvelle_cpu_variant(void) {
  // Set once at start and never changed afterwards: the copy lives for the process.
  static thread_local std::string copy;
  copy = corvelle::llama_cpu::loadedVariant();
  return copy.c_str();
}
