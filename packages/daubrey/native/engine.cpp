#include "engine.h"

#include "clip_text.h"
#include "clip_tokenizer.h"
#include "model_tensors.h"
#include "sampler.h"
#include "unet.h"
#include "vae.h"
#include "weights.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <dlfcn.h>

namespace daubrey {

namespace {

ProgressHook gHook = nullptr;
void* gHookUser = nullptr;

constexpr int kMinSide = 64;
constexpr int kLatentScale = 8;
constexpr int kMaxSide = 2048;
constexpr int kMaxSteps = 150;
constexpr int kMaxBatch = 4;
constexpr std::uintmax_t kMaxMergesFileBytes = 16u << 20;
// Windows of 75 prompt tokens the encoder reads at most (the rest is dropped): eight keep
// the UNet's cross-attention at 616 tokens.
constexpr std::size_t kMaxPromptWindows = 8;
// Latents wider or taller than this are decoded in overlapping tiles, which bounds
// the decoder's memory (its activations grow with the square of the side).
constexpr int kTileLatent = 64;
constexpr int kTileOverlap = 16;

void logError(const std::string& text) { std::fprintf(stderr, "daubrey: %s\n", text.c_str()); }

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxMergesFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return text.str();
}

std::filesystem::path libraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryFolder), &info) && info.dli_fname)
    return std::filesystem::path(info.dli_fname).parent_path();
  return {};
}

// The merge list: stored in the model file, one named after the file beside it (where the
// app fetches it), a merges.txt beside it (or in its tokenizer/ folder, as a model's own
// folder layout has it), or the one installed beside the library.
std::optional<ClipTokenizer> findTokenizer(const WeightsReader& reader, const std::string& modelPath,
                                           std::string* error) {
  const std::vector<std::string> stored = reader.metaStrings("tokenizer.ggml.merges");
  if (!stored.empty()) return ClipTokenizer::fromMerges(stored, error);
  const std::filesystem::path folder = std::filesystem::path(modelPath).parent_path();
  for (const std::filesystem::path& candidate :
       {std::filesystem::path(modelPath).replace_extension(".merges.txt"), folder / "merges.txt",
        folder / "tokenizer" / "merges.txt", libraryFolder() / "clip_merges.txt"}) {
    if (std::optional<std::string> text = readSmallFile(candidate)) return ClipTokenizer::fromMergesText(*text, error);
  }
  if (error)
    *error =
        "no text-encoder vocabulary: <model>.merges.txt or merges.txt beside the model, or clip_merges.txt beside "
        "the library";
  return std::nullopt;
}

}  // namespace

class Model {
 public:
  std::shared_ptr<const WeightsReader> reader;
  std::unique_ptr<ModelTensors> tensors;
  std::shared_ptr<const WeightsReader> tinyReader;
  std::unique_ptr<ModelTensors> tinyTensors;
  std::optional<ClipTokenizer> tokenizer;
  std::unique_ptr<ClipTextEncoder> clip;
  UNetPtr unet;
  LatentDecoderPtr decoder;
  NoiseSchedule schedule;
};

struct ContextAccess {
  static Model& model(Context& c) { return *c.model_; }
};

ContextParams defaultContextParams() {
  ContextParams params;
  params.nThreads = physicalCores();
  return params;
}

GenerateParams defaultGenerateParams() { return GenerateParams{}; }

void setProgressHook(ProgressHook hook, void* user) {
  gHook = hook;
  gHookUser = user;
}

std::unique_ptr<Context> Context::create(const ContextParams& params) {
  std::string error;
  auto model = std::make_unique<Model>();
  model->reader = WeightsReader::open(params.modelPath, &error);
  if (!model->reader) {
    logError(error);
    return nullptr;
  }
  model->tensors = ModelTensors::create(model->reader, &error);
  if (model->tensors) model->tokenizer = findTokenizer(*model->reader, params.modelPath, &error);
  if (model->tokenizer) model->clip = ClipTextEncoder::load(*model->tensors, &error);
  if (model->clip && model->tokenizer->vocabSize() > model->clip->config().vocab) {
    error = "the vocabulary is larger than the text encoder's";
    model->clip.reset();
  }
  if (model->clip) model->unet = loadUNet(*model->tensors, &error);
  if (model->unet && unetConfig(*model->unet).contextDim != model->clip->config().hidden) {
    error = "the text encoder's width does not match the UNet's context";
    model->unet.reset();
  }
  // The sampler steps the latent with the predicted noise: both need one shape (an
  // inpainting UNet, which takes extra channels, is no text-to-image model).
  if (model->unet && unetConfig(*model->unet).inChannels != unetConfig(*model->unet).outChannels) {
    error = "the UNet's input and output channels differ";
    model->unet.reset();
  }
  if (model->unet) {
    if (params.taesdPath.empty()) {
      model->decoder = loadVaeDecoder(*model->tensors, &error);
    } else {
      model->tinyReader = WeightsReader::open(params.taesdPath, &error);
      if (model->tinyReader) model->tinyTensors = ModelTensors::create(model->tinyReader, &error);
      if (model->tinyTensors) model->decoder = loadTinyDecoder(*model->tinyTensors, &error);
    }
  }
  // The decoder reads as many channels from the latent as it was trained on.
  if (model->decoder) {
    std::optional<int> decoderChannels;
    if (model->tinyTensors) {
      if (const auto c = readTinyDecoderConfig(*model->tinyTensors, &error)) decoderChannels = c->latentChannels;
    } else if (const auto c = readVaeConfig(*model->tensors, &error)) {
      decoderChannels = c->latentChannels;
    }
    if (decoderChannels != unetConfig(*model->unet).outChannels) {
      error = "the decoder's latent channels do not match the UNet's";
      model->decoder.reset();
    } else if (latentDecoderScale(*model->decoder) != kLatentScale) {
      // The image is sized at eight pixels per latent cell; another scale would leave
      // the pixels short of it.
      error = "the decoder does not enlarge the latent eight times";
      model->decoder.reset();
    }
  }
  if (!model->decoder) {
    logError(params.modelPath + ": " + error);
    return nullptr;
  }
  std::unique_ptr<Context> context(new Context());
  context->model_ = std::move(model);
  context->threads_ = params.nThreads >= 1 ? params.nThreads : physicalCores();
  return context;
}

Context::~Context() = default;

void Context::cancel(CancelMode mode) { cancel_.store(mode == CancelMode::All); }

namespace {

// With tiling, a latent larger than one tile is decoded in tiles of kTileLatent with
// kTileOverlap shared, blended linearly across the overlap.
bool decode(LatentDecoder& decoder, bool tiling, const std::vector<float>& latent, int channels, int lw, int lh,
            std::vector<uint8_t>* rgb, int threads, const CancelCheck& cancel, std::string* error) {
  if (!tiling || (lw <= kTileLatent && lh <= kTileLatent))
    return decodeLatent(decoder, latent.data(), lw, lh, rgb, threads, cancel, error);
  const auto starts = [](int size) {
    std::vector<int> s;
    const int tile = std::min(size, kTileLatent);
    for (int at = 0;; at += tile - kTileOverlap) {
      if (at + tile >= size) {
        s.push_back(size - tile);
        break;
      }
      s.push_back(at);
    }
    return s;
  };
  const int tw = std::min(lw, kTileLatent);
  const int th = std::min(lh, kTileLatent);
  const int width = lw * 8;
  const int height = lh * 8;
  std::vector<float> sum(static_cast<std::size_t>(width) * height * 3, 0.0f);
  std::vector<float> weight(static_cast<std::size_t>(width) * height, 0.0f);
  std::vector<float> tile(static_cast<std::size_t>(channels) * tw * th);
  std::vector<uint8_t> out;
  const auto ramp = [](int i, int n, bool lowEdge, bool highEdge) {
    const float overlap = kTileOverlap * 8.0f;
    float w = 1.0f;
    if (!lowEdge) w = std::min(w, (static_cast<float>(i) + 0.5f) / overlap);
    if (!highEdge) w = std::min(w, (static_cast<float>(n - i) - 0.5f) / overlap);
    return std::max(w, 1e-3f);
  };
  const std::vector<int> ys = starts(lh);
  const std::vector<int> xs = starts(lw);
  for (int y0 : ys) {
    for (int x0 : xs) {
      for (int c = 0; c < channels; ++c)
        for (int y = 0; y < th; ++y)
          std::copy_n(&latent[(static_cast<std::size_t>(c) * lh + y0 + y) * lw + x0], tw,
                      &tile[(static_cast<std::size_t>(c) * th + y) * tw]);
      if (!decodeLatent(decoder, tile.data(), tw, th, &out, threads, cancel, error)) return false;
      const int pw = tw * 8;
      const int ph = th * 8;
      for (int y = 0; y < ph; ++y) {
        const float wy = ramp(y, ph, y0 == 0, y0 + th == lh);
        for (int x = 0; x < pw; ++x) {
          const float w = wy * ramp(x, pw, x0 == 0, x0 + tw == lw);
          const std::size_t at = static_cast<std::size_t>(y0 * 8 + y) * width + (x0 * 8 + x);
          weight[at] += w;
          for (int c = 0; c < 3; ++c) sum[at * 3 + c] += w * out[(static_cast<std::size_t>(y) * pw + x) * 3 + c];
        }
      }
    }
  }
  rgb->resize(sum.size());
  for (std::size_t i = 0; i < weight.size(); ++i)
    for (int c = 0; c < 3; ++c)
      (*rgb)[i * 3 + c] = static_cast<uint8_t>(std::clamp(std::lround(sum[i * 3 + c] / weight[i]), 0L, 255L));
  return true;
}

}  // namespace

std::vector<Image> Context::generate(const GenerateParams& p) {
  Model& m = *model_;
  const auto fail = [](const std::string& why) {
    logError(why);
    return std::vector<Image>{};
  };
  if (p.width < kMinSide || p.height < kMinSide || p.width > kMaxSide || p.height > kMaxSide || p.width % 64 != 0 ||
      p.height % 64 != 0)
    return fail("width and height must be multiples of 64 from 64 to 2048");
  if (p.steps < 1 || p.steps > kMaxSteps) return fail("steps must lie in 1 .. 150");
  if (!std::isfinite(p.cfgScale)) return fail("guidance scale is not a number");
  const int batch = std::clamp(p.batchCount, 1, kMaxBatch);
  const CancelCheck cancelled = [this] { return cancel_.load(); };
  std::string error;

  // A text longer than one window of the encoder is encoded window by window and the hidden
  // states joined, so its later words (a negative prompt's appended terms) still count.
  const auto encode = [&](const std::string& text, std::vector<float>* out) {
    out->clear();
    for (const std::vector<int32_t>& ids : m.tokenizer->tokenizeWindows(text, kMaxPromptWindows)) {
      std::vector<float> part;
      if (!m.clip->encode(ids, p.clipSkip, &part, threads_, cancelled, &error)) return false;
      out->insert(out->end(), part.begin(), part.end());
    }
    return true;
  };
  std::vector<float> cond;
  std::vector<float> uncond;
  // At a guidance of 1 the unconditioned prediction cancels out.
  const bool guided = p.cfgScale != 1.0f;
  if (!encode(p.prompt, &cond) || (guided && !encode(p.negativePrompt, &uncond))) return fail(error);
  // Both halves of a guided batch take one length: the shorter goes on with empty windows.
  if (guided && cond.size() != uncond.size()) {
    std::vector<float> empty;
    if (!encode("", &empty)) return fail(error);
    std::vector<float>& shorter = cond.size() < uncond.size() ? cond : uncond;
    const std::size_t longer = std::max(cond.size(), uncond.size());
    while (shorter.size() < longer) shorter.insert(shorter.end(), empty.begin(), empty.end());
  }

  const UNetConfig& uc = unetConfig(*m.unet);
  const int lw = p.width / 8;
  const int lh = p.height / 8;
  const std::size_t latentSize = static_cast<std::size_t>(uc.inChannels) * lw * lh;
  const int tokens = static_cast<int>(cond.size() / static_cast<std::size_t>(m.clip->config().hidden));
  std::vector<float> context;
  if (guided) context = uncond;
  context.insert(context.end(), cond.begin(), cond.end());
  const int unetBatch = guided ? 2 : 1;

  std::vector<Image> images;
  for (int b = 0; b < batch; ++b) {
    SeededNoise noise(static_cast<uint64_t>(p.seed) + static_cast<uint64_t>(b));
    std::vector<float> x(latentSize);
    noise.fill(x);
    const std::vector<float> sigmas = m.schedule.sigmas(p.steps);
    for (float& v : x) v *= sigmas.front();

    std::vector<float> input(latentSize * unetBatch);
    std::vector<float> eps(latentSize * unetBatch);
    const Denoiser denoise = [&](const std::vector<float>& cur, float sigma, std::vector<float>* denoised) {
      const float cIn = 1.0f / std::sqrt(sigma * sigma + 1.0f);
      for (int k = 0; k < unetBatch; ++k)
        for (std::size_t i = 0; i < latentSize; ++i) input[k * latentSize + i] = cur[i] * cIn;
      const float t = m.schedule.timestepFor(sigma);
      const float timesteps[2] = {t, t};
      UNetStepInput in;
      in.latent = input.data();
      in.latentWidth = lw;
      in.latentHeight = lh;
      in.batch = unetBatch;
      in.timesteps = timesteps;
      in.context = context.data();
      in.tokens = tokens;
      if (!unetStep(*m.unet, in, eps.data(), threads_, cancelled, &error)) return false;
      const float* e = eps.data();
      for (std::size_t i = 0; i < latentSize; ++i) {
        const float prediction = guided ? e[i] + p.cfgScale * (e[latentSize + i] - e[i]) : e[i];
        (*denoised)[i] = cur[i] - sigma * prediction;
      }
      return !cancel_.load();
    };
    const StepDone done = [&](int step, int steps, float seconds) {
      if (gHook) gHook(step, steps, seconds, gHookUser);
      return !cancel_.load();
    };
    if (!sample(p.method, sigmas, x, noise, denoise, done)) return fail(cancel_.load() ? "cancelled" : error);

    Image image;
    if (!decode(*m.decoder, p.vaeTiling, x, uc.inChannels, lw, lh, &image.pixels, threads_, cancelled, &error))
      return fail(error);
    image.width = static_cast<uint32_t>(p.width);
    image.height = static_cast<uint32_t>(p.height);
    image.channels = 3;
    images.push_back(std::move(image));
  }
  return images;
}

int32_t physicalCores() {
  std::ifstream in("/proc/cpuinfo");
  std::set<std::pair<int, int>> cores;
  std::string line;
  int physical = 0;
  while (std::getline(in, line)) {
    if (line.rfind("physical id", 0) == 0) physical = std::atoi(line.substr(line.find(':') + 1).c_str());
    if (line.rfind("core id", 0) == 0) cores.emplace(physical, std::atoi(line.substr(line.find(':') + 1).c_str()));
  }
  if (!cores.empty()) return static_cast<int32_t>(cores.size());
  const unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int32_t>(n) : 1;
}

}  // namespace daubrey
