// A stand-in libquarrow for the binding's refusals: built once reporting interface
// version 2, once without the engine, once missing a function.

#include "native/quarrow.h"

namespace {
// Lets a test see whether, and how often, the binding asked for availability.
int gAvailableCalls = 0;
}

extern "C" {

QUARROW_API int fake_quarrow_available_calls(void) { return gAvailableCalls; }

// Each build supplies its own number, which lets one source play several libraries.
QUARROW_API int32_t quarrow_abi_version(void) { return FAKE_ABI; }
QUARROW_API int32_t quarrow_available(void) {
  ++gAvailableCalls;
  return FAKE_AVAILABLE;
}
QUARROW_API const char* quarrow_engine_version(void) { return "fake"; }
QUARROW_API int32_t quarrow_probe_model(const char*, char*, int32_t) { return -3; }
// No session ever opens, so the session calls below ignore their handle and give fixed answers.
QUARROW_API int64_t quarrow_session_open(const QuarrowOpenParams*) { return -3; }
QUARROW_API int32_t quarrow_session_n_ctx(int64_t) { return -4; }
QUARROW_API int32_t quarrow_session_start(int64_t, const QuarrowGenerateParams*) { return -4; }
// Leaves the caller's buffer and count untouched.
QUARROW_API int32_t quarrow_session_next(int64_t, char*, int32_t, int32_t*) { return -4; }
QUARROW_API int32_t quarrow_session_token_count(int64_t) { return 0; }
QUARROW_API void quarrow_session_cancel(int64_t) {}
QUARROW_API void quarrow_session_close(int64_t) {}
QUARROW_API int32_t quarrow_session_add_image(int64_t, const uint8_t*, int64_t) { return -4; }
#ifndef FAKE_WITHOUT_LAST_ERROR
// Compiled out in one build, so that looking up this one name fails while the others are found.
QUARROW_API const char* quarrow_last_error(int64_t) { return ""; }
#endif

}  // extern "C"
