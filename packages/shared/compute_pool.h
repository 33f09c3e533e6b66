#pragma once

// One persistent pool of compute threads per loaded model. Without one, every decode
// starts and ends its own threads (several per token); with one, the threads wait
// between decodes and each token only wakes them.

#include "ggml-backend.h"
#include "ggml.h"

#include <memory>

namespace corvelle::engine {

namespace detail {

// Through the CPU back end's own table, so the pool comes from the kernels in use.
template <typename Fn>
Fn cpuFunction(const char* name) {
  lm_ggml_backend_dev_t dev = lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU);
  lm_ggml_backend_reg_t reg = dev ? lm_ggml_backend_dev_backend_reg(dev) : nullptr;
  return reg ? reinterpret_cast<Fn>(lm_ggml_backend_reg_get_proc_address(reg, name)) : nullptr;
}

}  // namespace detail

struct ComputePoolFree {
  void operator()(lm_ggml_threadpool* pool) const {
    using FreeFn = void (*)(lm_ggml_threadpool*);
    static const FreeFn freePool = detail::cpuFunction<FreeFn>("lm_ggml_threadpool_free");
    if (pool && freePool) freePool(pool);
  }
};
using ComputePool = std::unique_ptr<lm_ggml_threadpool, ComputePoolFree>;

// A pool of `threads` threads (the caller's thread counts as one), or null when the
// back end has none to give (the engine then starts threads per decode).
inline ComputePool makeComputePool(int threads) {
  using NewFn = lm_ggml_threadpool* (*)(lm_ggml_threadpool_params*);
  static const NewFn newPool = detail::cpuFunction<NewFn>("lm_ggml_threadpool_new");
  if (!newPool || threads < 1) return nullptr;
  lm_ggml_threadpool_params params = lm_ggml_threadpool_params_default(threads);
  // Spin only briefly for the next decode before sleeping: a desktop process must not
  // keep its cores busy once a reply is done, and sampling between tokens is short.
  params.poll = 1;
  return ComputePool(newPool(&params));
}

// Tells the pool whether its cores are shared with other work (ThreadGovernor::machineShared):
// its waiting threads then sleep, and spin otherwise.
inline void setMachineShared(lm_ggml_threadpool* pool, bool shared) {
  using SetFn = void (*)(lm_ggml_threadpool*, bool);
  static const SetFn set = detail::cpuFunction<SetFn>("lm_ggml_threadpool_set_machine_shared");
  if (pool && set) set(pool, shared);
}

}  // namespace corvelle::engine
