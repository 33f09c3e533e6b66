// The expert-streaming engine behind haldrin_*.
#pragma once

#include "llama_util.h"
#include "tamsel.h"

namespace tamsel {

// Reports a model file's expert count, and opens, runs, cancels and closes sessions by handle;
// generate blocks its caller and answers through the callback.
int32_t probeModel(const char* path, char* buffer, int32_t bufferSize);
int32_t openSession(const haldrin_open_request& request);
void generate(int32_t handle, const haldrin_generate_request& request, haldrin_piece_callback callback);
void cancelSession(int32_t handle);
void closeSession(int32_t handle);
void closeAllSessions();

}  // namespace tamsel
