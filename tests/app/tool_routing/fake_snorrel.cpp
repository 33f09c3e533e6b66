// A stand-in router engine library for the binding: built with several probe answers, with
// and without snorrel_load and snorrel_reset. Each call is logged; the next answers are set
// through fake_snorrel_* hooks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {
std::mutex gMutex;
std::string gLog;
int32_t gInitCode = 2;
int32_t gCompleteCode = 0;
std::string gReply = "{\"function_calls\":[]}";
int gMode = 0;  // 0 write the reply, 1 fill the buffer with no NUL, 2 write nothing
int gDelayMs = 0;
int32_t gLoadCode = 0;

void log(const std::string& entry) {
  std::lock_guard lock(gMutex);
  gLog += entry + ";";
}
}  // namespace

FAKE_API const char* fake_snorrel_log() {
  static std::string copy;
  std::lock_guard lock(gMutex);
  copy = gLog;
  return copy.c_str();
}
FAKE_API void fake_snorrel_clear() {
  std::lock_guard lock(gMutex);
  gLog.clear();
  gInitCode = 2;
  gCompleteCode = 0;
  gReply = "{\"function_calls\":[]}";
  gMode = 0;
  gDelayMs = 0;
  gLoadCode = 0;
}
FAKE_API void fake_snorrel_answers(int32_t initCode, int32_t completeCode, const char* reply, int mode, int delayMs,
                                   int32_t loadCode) {
  std::lock_guard lock(gMutex);
  gInitCode = initCode;
  gCompleteCode = completeCode;
  gReply = reply;
  gMode = mode;
  gDelayMs = delayMs;
  gLoadCode = loadCode;
}

// While held, the probe (which loads the model in the real library) does not return.
std::atomic<bool> gHoldProbe{false};
FAKE_API void fake_snorrel_hold_probe(int hold) { gHoldProbe = hold != 0; }

FAKE_API int32_t snorrel_probe(void) {
  while (gHoldProbe) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  log("probe");
  return FAKE_PROBE;
}
FAKE_API int32_t snorrel_init(const char* facts, const char* tools, const char* path) {
  log(std::string("init:") + facts + "|" + tools + "|" + (path ? path : "<null>"));
  return gInitCode;
}
FAKE_API int32_t snorrel_complete(const char* query, int32_t maxTokens, char* out, int32_t size) {
  int delay = 0;
  {
    std::lock_guard lock(gMutex);
    delay = gDelayMs;
  }
  log(std::string("begin:") + query + "|" + std::to_string(maxTokens) + "|" + std::to_string(size));
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard lock(gMutex);
  gDelayMs = 0;
  if (gMode == 1) {
    std::memset(out, 'x', size_t(size));
  } else if (gMode == 0) {
    std::memcpy(out, gReply.c_str(), gReply.size() + 1);
  }
  gLog += std::string("end:") + query + ";";
  return gCompleteCode;
}
#ifndef FAKE_WITHOUT_RESET
FAKE_API void snorrel_reset(void) { log("reset"); }
#endif
#ifdef FAKE_WITH_LOAD
FAKE_API int32_t snorrel_load(const uint8_t* bytes, uint64_t length) {
  log("load:" + std::string(reinterpret_cast<const char*>(bytes), size_t(length)));
  return gLoadCode;
}
#endif
