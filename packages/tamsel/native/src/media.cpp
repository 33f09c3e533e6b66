#include "media.h"

#if TAMSEL_HAVE_MTMD
#include "mtmd-helper.h"
#include "mtmd.h"
#endif

#include <cstring>

namespace tamsel {

namespace {

bool decodeBase64(const std::string& in, std::string* out) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->clear();
  out->reserve(in.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    if (c == '\n' || c == '\r' || c == ' ') continue;
    const auto pos = alphabet.find(c);
    if (pos == std::string::npos) return false;
    buffer = (buffer << 6) | unsigned(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(char((buffer >> bits) & 0xFF));
    }
  }
  return !out->empty();
}

const char* markerText() {
#if TAMSEL_HAVE_MTMD
  return mtmd_default_marker();
#else
  return "<__media__>";
#endif
}

}  // namespace

bool parseMediaPrompt(const std::string& input, MediaPrompt* out, bool* hasMedia, std::string* error) {
  *hasMedia = false;
  static const char* const openers[] = {"<img src=\"data:", "<audio src=\"data:"};
  for (const char* opener : openers) {
    if (input.rfind(opener, 0) != 0) continue;
    *hasMedia = true;
    const size_t comma = input.find(";base64,", std::strlen(opener));
    const size_t close = input.find("\">", std::strlen(opener));
    if (comma == std::string::npos || close == std::string::npos || comma > close) {
      *error = "malformed media tag";
      return false;
    }
    const size_t dataStart = comma + std::strlen(";base64,");
    if (!decodeBase64(input.substr(dataStart, close - dataStart), &out->bytes)) {
      *error = "media tag holds no valid Base64 data";
      return false;
    }
    out->text = std::string(markerText()) + input.substr(close + 2);
    return true;
  }
  return true;
}

#if TAMSEL_HAVE_MTMD

mtmd_context* openProjector(const std::string& mmprojPath, const llama_model* model, int threads, std::string* error) {
  mtmd_context_params params = mtmd_context_params_default();
  params.use_gpu = false;
  params.print_timings = false;
  params.n_threads = threads > 0 ? threads : 4;
  params.warmup = false;
  mtmd_context* ctx = mtmd_init_from_file(mmprojPath.c_str(), model, params);
  if (!ctx) *error = "Failed to load projector " + mmprojPath;
  return ctx;
}

void closeProjector(mtmd_context* ctx) {
  if (ctx) mtmd_free(ctx);
}

bool evalMediaPrompt(mtmd_context* media, llama_context* ctx, const MediaPrompt& prompt, int batchSize, int* nPast,
                     std::string* error) {
  auto wrapper = mtmd_helper_bitmap_init_from_buf(media, reinterpret_cast<const unsigned char*>(prompt.bytes.data()),
                                                  prompt.bytes.size(), false);
  if (!wrapper.bitmap) {
    *error = "the media could not be decoded";
    return false;
  }
  mtmd_input_chunks* chunks = mtmd_input_chunks_init();
  mtmd_input_text text{prompt.text.c_str(), prompt.text.size(), true, true};
  const mtmd_bitmap* bitmaps[] = {wrapper.bitmap};
  bool ok = mtmd_tokenize(media, chunks, &text, bitmaps, 1) == 0;
  if (!ok) *error = "the projector could not tokenize the media";
  llama_pos newPast = 0;
  if (ok && mtmd_helper_eval_chunks(media, ctx, chunks, 0, 0, batchSize, true, &newPast) != 0) {
    ok = false;
    *error = "the media prompt could not be evaluated";
  }
  *nPast = int(newPast);
  mtmd_input_chunks_free(chunks);
  mtmd_bitmap_free(wrapper.bitmap);
  return ok;
}

#else

mtmd_context* openProjector(const std::string&, const llama_model*, int, std::string* error) {
  *error = "this build has no multimodal support";
  return nullptr;
}
void closeProjector(mtmd_context*) {}
bool evalMediaPrompt(mtmd_context*, llama_context*, const MediaPrompt&, int, int*, std::string* error) {
  *error = "this build has no multimodal support";
  return false;
}

#endif

}  // namespace tamsel
