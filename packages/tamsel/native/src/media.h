// Images and audio in a prompt: the leading <img src="data:..."> or <audio src="data:...">
// tag of a request is decoded and evaluated through the model's projector.
#pragma once

#include "llama.h"

#include <atomic>
#include <string>

struct mtmd_context;

namespace tamsel {

struct MediaPrompt {
  std::string bytes;  // the decoded file (JPEG, PNG, WAV, ...)
  std::string text;   // the prompt with the tag replaced by the projector's marker
};

// True when `input` begins with a media tag; fills `out`. A malformed tag is an error.
bool parseMediaPrompt(const std::string& input, MediaPrompt* out, bool* hasMedia, std::string* error);

// The projector for the model; null with *error when it cannot be loaded or this build
// has no multimodal support.
mtmd_context* openProjector(const std::string& mmprojPath, const llama_model* model, int threads, std::string* error);
void closeProjector(mtmd_context* ctx);

// Evaluates the prompt from position 0 of an emptied context; *nPast receives the
// position after it. False with *error on failure.
bool evalMediaPrompt(mtmd_context* media, llama_context* ctx, const MediaPrompt& prompt, int batchSize, int* nPast,
                     std::string* error);

}  // namespace tamsel
