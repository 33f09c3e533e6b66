#pragma once

// The CPU back end's own functions (those outside the back-end interface, such as
// lm_ggml_graph_compute_with_ctx), taken from the level the library loaded, for tests
// and benchmarks that drive the kernels directly.

#include "ggml-backend.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace corvelle::llama_cpu {

template <typename Fn>
Fn loadedCpuFunction(const char* name) {
  // Asking for the device starts the registry, which loads the module.
  if (!lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU)) throw std::runtime_error("no CPU back end");
  lm_ggml_backend_dev_t dev = lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU);
  Dl_info info{};
  // The module's own file, found from a function of its back-end interface.
  void* anchor =
      lm_ggml_backend_reg_get_proc_address(lm_ggml_backend_dev_backend_reg(dev), "lm_ggml_backend_get_features");
  if (!anchor || !dladdr(anchor, &info) || !info.dli_fname) throw std::runtime_error("CPU back end file not found");
  void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) throw std::runtime_error(std::string("CPU back end not loaded: ") + info.dli_fname);
  void* fn = dlsym(handle, name);
  dlclose(handle);  // only drops the reference taken above
  if (!fn) throw std::runtime_error(std::string("the CPU back end has no ") + name);
  return reinterpret_cast<Fn>(fn);
}

}  // namespace corvelle::llama_cpu
