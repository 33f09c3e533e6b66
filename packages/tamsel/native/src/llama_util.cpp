#include "llama_util.h"

#include "gguf_check.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tamsel {

namespace {

thread_local std::string t_errors;

void logSink(enum lm_ggml_log_level level, const char* text, void*) {
  if (level != LM_GGML_LOG_LEVEL_ERROR || !text) return;
  if (t_errors.size() < 4096) t_errors += text;
}

}  // namespace

void ensureBackend() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_backend_init();
    llama_log_set(logSink, nullptr);
  });
}

std::string takeThreadErrors() {
  std::string errors;
  errors.swap(t_errors);
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
  for (auto& c : errors) {
    if (c == '\n') c = ' ';
  }
  return errors;
}

ModelPtr loadModel(const std::string& path, int gpuLayers, bool vocabOnly, std::string* error) {
  ensureBackend();
  takeThreadErrors();
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = gpuLayers;
  params.vocab_only = vocabOnly;
  params.load_mode = LLAMA_LOAD_MODE_MMAP;
  // The loader aborts the process on some out-of-range header values: refused here first.
  if (const auto check = corvelle::gguf_check::checkFile(path); corvelle::gguf_check::refuse(check)) {
    if (error)
      *error = "Failed to load model from " + path + ": model file refused: " + corvelle::gguf_check::describe(check);
    return nullptr;
  }
  ModelPtr model(llama_model_load_from_file(path.c_str(), params));
  if (!model && error) {
    *error = "Failed to load model from " + path;
    const std::string why = takeThreadErrors();
    if (!why.empty()) *error += ": " + why;
  }
  return model;
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool addSpecial,
                                  bool parseSpecial) {
  std::vector<llama_token> tokens(text.size() + 8);
  int n = llama_tokenize(vocab, text.data(), int32_t(text.size()), tokens.data(), int32_t(tokens.size()), addSpecial,
                         parseSpecial);
  if (n < 0) {
    if (n == INT32_MIN) return {};
    tokens.resize(size_t(-n));
    n = llama_tokenize(vocab, text.data(), int32_t(text.size()), tokens.data(), int32_t(tokens.size()), addSpecial,
                       parseSpecial);
    if (n < 0) return {};
  }
  tokens.resize(size_t(n));
  const llama_token bos = llama_vocab_bos(vocab);
  if (addSpecial && tokens.size() >= 2 && bos != LLAMA_TOKEN_NULL && tokens[0] == bos && tokens[1] == bos) {
    tokens.erase(tokens.begin());
  }
  return tokens;
}

namespace {

constexpr size_t kPromptChunk = 64 * 1024;

// Most input bytes one token stands for. Byte-pair and sentencepiece vocabularies never
// fold input, so no token covers more bytes than its own text; others can (whitespace
// runs, normalisation) and give 0: no bound.
size_t longestTokenText(const llama_vocab* vocab) {
  const auto type = llama_vocab_type(vocab);
  if (type != LLAMA_VOCAB_TYPE_SPM && type != LLAMA_VOCAB_TYPE_BPE) return 0;
  size_t longest = 1;
  const int n = llama_vocab_n_tokens(vocab);
  for (int i = 0; i < n; ++i) {
    if (const char* text = llama_vocab_get_text(vocab, i)) longest = std::max(longest, std::strlen(text));
  }
  return longest;
}

// End of the chunk from `start`: after a line break or a blank where there is one, never
// inside a UTF-8 sequence.
size_t chunkEnd(const std::string& text, size_t start) {
  const size_t hardEnd = start + kPromptChunk;
  if (hardEnd >= text.size()) return text.size();
  for (const char mark : {'\n', ' '}) {
    const size_t at = text.rfind(mark, hardEnd - 1);
    if (at != std::string::npos && at > start + kPromptChunk / 2) return at + 1;
  }
  size_t end = hardEnd;
  while (end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

bool isSet(const std::atomic<bool>* flag) { return flag && flag->load(); }

}  // namespace

PromptFit tokenizeWithin(const llama_vocab* vocab, const std::string& text, bool addSpecial, bool parseSpecial,
                         size_t limit, const std::atomic<bool>* cancel, std::vector<llama_token>* tokens) {
  tokens->clear();
  if (isSet(cancel)) return PromptFit::Cancelled;
  if (text.size() > kPromptChunk) {
    if (const size_t longest = longestTokenText(vocab); longest > 0 && text.size() / longest > limit)
      return PromptFit::TooLong;
    // A cut can split a token and gives each chunk a leading blank of its own: two
    // tokens a chunk are allowed for that; a prompt near the limit is left to the exact
    // count below.
    size_t counted = 0;
    size_t allowance = 0;
    for (size_t start = 0; start < text.size();) {
      if (isSet(cancel)) return PromptFit::Cancelled;
      const size_t end = chunkEnd(text, start);
      const int n = llama_tokenize(vocab, text.data() + start, int32_t(end - start), nullptr, 0, false, parseSpecial);
      if (n == INT32_MIN) return PromptFit::Failed;
      counted += n < 0 ? size_t(-int64_t(n)) : size_t(n);
      allowance += 2;
      if (counted > limit + allowance) return PromptFit::TooLong;
      start = end;
    }
    if (isSet(cancel)) return PromptFit::Cancelled;
  }
  if (text.size() > size_t(INT32_MAX)) return PromptFit::TooLong;
  *tokens = tokenize(vocab, text, addSpecial, parseSpecial);
  if (tokens->empty()) return PromptFit::Failed;
  if (tokens->size() > limit) {
    tokens->clear();
    return PromptFit::TooLong;
  }
  return PromptFit::Fits;
}

namespace {

// Bytes on either side of a cut that are counted again whole.
constexpr size_t kJoinWindow = 512;
// Longest stretch without a word break that a count keeps in one piece.
constexpr size_t kLongestUnbrokenRun = 256 * 1024;

int64_t countPart(const llama_vocab* vocab, const char* data, size_t size, bool addSpecial, bool parseSpecial) {
  if (size > size_t(INT32_MAX)) return -1;
  const int n = llama_tokenize(vocab, data, int32_t(size), nullptr, 0, addSpecial, parseSpecial);
  if (n == INT32_MIN) return -1;
  return n < 0 ? -int64_t(n) : int64_t(n);
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cut at `at` where the text around it tokenizes as its two sides do: before the blank
// that ends a word, or after a line break that a word follows. Inside a run without such
// a break (a long word, repeated characters, digits) which pieces form depends on where
// the run began, however far back, so no window around a cut there can set it right.
bool wordBreak(const std::string& text, size_t at) {
  if (at == 0 || at >= text.size()) return true;
  const char before = text[at - 1];
  const char after = text[at];
  return (after == ' ' && !isBlank(before)) || (before == '\n' && !isBlank(after));
}

// End of the counted piece from `start`: the last word break within a chunk; else the
// first one past it, up to kLongestUnbrokenRun on; else (a longer run) within the chunk,
// never inside a UTF-8 sequence.
size_t countCut(const std::string& text, size_t start) {
  const size_t hardEnd = start + kPromptChunk;
  if (hardEnd >= text.size()) return text.size();
  for (size_t at = hardEnd; at > start; --at) {
    if (wordBreak(text, at)) return at;
  }
  const size_t farthest = std::min(text.size(), start + kLongestUnbrokenRun);
  for (size_t at = hardEnd + 1; at <= farthest; ++at) {
    if (wordBreak(text, at)) return at;
  }
  size_t end = hardEnd;
  while (end > start + 1 && continuationByte(text[end])) --end;
  return end;
}

}  // namespace

int64_t countTokens(const llama_vocab* vocab, const std::string& text, bool addSpecial, bool parseSpecial,
                    const std::function<bool()>& stop) {
  if (stop && stop()) return kCountStopped;
  if (text.size() <= kPromptChunk) return countPart(vocab, text.data(), text.size(), addSpecial, parseSpecial);
  int64_t total = 0;
  for (size_t start = 0; start < text.size();) {
    if (stop && stop()) return kCountStopped;
    const size_t end = countCut(text, start);
    const int64_t n = countPart(vocab, text.data() + start, end - start, addSpecial && start == 0, parseSpecial);
    if (n < 0) return -1;
    total += n;
    if (end < text.size()) {
      size_t from = end - std::min(kJoinWindow, end - start);
      while (from < end && continuationByte(text[from])) ++from;
      // The blank a tokenizer puts before a text changes its first word: the part after
      // the cut reaches past that word, as the next piece does.
      size_t to = std::min(text.size(), end + kJoinWindow);
      if (wordBreak(text, end)) {
        const size_t nextEnd = countCut(text, end);
        while (to < nextEnd && !wordBreak(text, to)) ++to;
      }
      while (to > end && to < text.size() && continuationByte(text[to])) --to;
      const char* data = text.data();
      const int64_t joined = countPart(vocab, data + from, to - from, false, parseSpecial);
      const int64_t left = countPart(vocab, data + from, end - from, false, parseSpecial);
      const int64_t right = countPart(vocab, data + end, to - end, false, parseSpecial);
      if (joined < 0 || left < 0 || right < 0) return -1;
      total += joined - left - right;
    }
    start = end;
  }
  return total;
}

std::string tokenPiece(const llama_vocab* vocab, llama_token token, bool special) {
  char buf[256];
  int n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, special);
  if (n >= 0) return std::string(buf, size_t(n));
  std::string big(size_t(-n), '\0');
  n = llama_token_to_piece(vocab, token, big.data(), int32_t(big.size()), 0, special);
  if (n < 0) return {};
  big.resize(size_t(n));
  return big;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when it is not one.
size_t utf8SequenceAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t need = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if ((c & 0xE0) == 0xC0)
    need = 2, min = 0x80, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    need = 3, min = 0x800, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    need = 4, min = 0x10000, cp = c & 0x07;
  else
    return 0;
  if (i + need > text.size()) return 0;
  for (size_t k = 1; k < need; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need;
}

}  // namespace

bool isValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8SequenceAt(text, i);
    if (n == 0) {
      out += "\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

int decodeTokens(llama_context* ctx, const llama_token* tokens, size_t count, int startPos, int batchSize,
                 const std::atomic<bool>* cancel) {
  if (count == 0) return 0;
  llama_batch batch = llama_batch_init(batchSize, 0, 1);
  int status = 0;
  for (size_t i = 0; i < count && status == 0; i += size_t(batchSize)) {
    if (cancel && cancel->load()) {
      status = 2;
      break;
    }
    const size_t n = std::min(count - i, size_t(batchSize));
    batch.n_tokens = int32_t(n);
    for (size_t j = 0; j < n; ++j) {
      batch.token[j] = tokens[i + j];
      batch.pos[j] = startPos + int(i + j);
      batch.n_seq_id[j] = 1;
      batch.seq_id[j][0] = 0;
      batch.logits[j] = (i + j == count - 1) ? 1 : 0;
    }
    status = llama_decode(ctx, batch);
  }
  llama_batch_free(batch);
  return status;
}

size_t reusePrefix(llama_context* ctx, std::vector<llama_token>& cached, const std::vector<llama_token>& tokens) {
  size_t keep = 0;
  while (keep < cached.size() && keep < tokens.size() && cached[keep] == tokens[keep]) ++keep;
  if (keep == tokens.size() && keep > 0) --keep;
  llama_memory_t mem = llama_get_memory(ctx);
  if (keep < cached.size() || cached.empty()) {
    if (!llama_memory_seq_rm(mem, 0, llama_pos(keep), -1)) {
      // Memories that cannot drop a tail (recurrent state) start over.
      llama_memory_clear(mem, true);
      keep = 0;
    }
  }
  cached.resize(keep);
  return keep;
}

SamplerPtr makeSampler(const llama_vocab* vocab, const SamplingValues& v, std::string* error) {
  auto params = llama_sampler_chain_default_params();
  params.no_perf = true;
  SamplerPtr chain(llama_sampler_chain_init(params));
  if (!v.grammar.empty()) {
    llama_sampler* grammar = llama_sampler_init_grammar(vocab, v.grammar.c_str(), "root");
    if (!grammar) {
      if (error) *error = "Failed to parse grammar";
      return nullptr;
    }
    llama_sampler_chain_add(chain.get(), grammar);
  }
  if (v.penaltyRepeat != 1.0f || v.penaltyFreq != 0.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(64, v.penaltyRepeat, v.penaltyFreq, 0.0f));
  }
  if (v.temperature <= 0.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
  }
  if (v.topK > 0) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(v.topK));
  if (v.topP < 1.0f) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(v.topP, 1));
  if (v.minP > 0.0f) llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(v.minP, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(v.temperature));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

bool isPlainGreedy(const SamplingValues& v) {
  return v.temperature <= 0.0f && v.penaltyRepeat == 1.0f && v.penaltyFreq == 0.0f && v.grammar.empty();
}

llama_token greedyToken(llama_context* ctx, int32_t idx, int nVocab) {
  const float* logits = llama_get_logits_ith(ctx, idx);
  if (!logits || nVocab <= 0) return LLAMA_TOKEN_NULL;
  // max_element keeps the first of equals, as the greedy sampler does.
  return llama_token(std::max_element(logits, logits + nVocab) - logits);
}

}  // namespace tamsel
