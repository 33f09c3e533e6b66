// libquarrow's exported functions on real prism model files: probe, open, start,
// next, cancel, close, their status codes and last-error texts; the UTF-8 rules of
// the reply text; prefix reuse of the KV cache across turns.

#include "prism_test_files.h"

#include "native/quarrow.h"
#include "native/quarrow_utf8.h"

#include "gguf.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstring>
#include <string>
#include <vector>

using corvelle::test::prismModel;
using corvelle::test::prismScratchPath;
using corvelle::test::rewriteGguf;
using quarrow::tools::ConvertOptions;
using quarrow::tools::WeightType;

namespace {

std::string modelOf(WeightType type) {
  ConvertOptions o;
  o.weightType = type;
  return prismModel(o);
}

// Returns a positive session id, or a negative status when the open fails. Fields not set here
// stay zero from p{}, and a null mmproj means a session without image support.
int64_t openSession(const std::string& path, int32_t nCtx, const char* mmproj = nullptr) {
  QuarrowOpenParams p{};
  p.model_path = path.c_str();
  p.mmproj_path = mmproj;
  p.n_ctx = nCtx;
  p.n_threads = 2;
  p.use_mmap = 1;
  return quarrow_session_open(&p);
}

// The result holds the caller's prompt pointer, not a copy, so the string must stay alive for
// every start made with it. The fields left out, reset among them, are zero.
QuarrowGenerateParams greedy(const char* prompt, int32_t maxTokens) {
  QuarrowGenerateParams g{};
  g.prompt = prompt;
  g.max_tokens = maxTokens;
  g.temperature = 0.0f;
  g.repeat_penalty = 1.0f;
  return g;
}

struct Step {
  int32_t result;
  int32_t status;
  std::string text;
};

// Runs one call of the turn. Status starts at -1, so a call that leaves it unwritten can't pass
// for 0 (going on), 1 (ended) or 2 (cancelled). The text is read up to the first NUL, which relies
// on the library ending it within cap bytes. With a cap of 0 or less the library gets a null
// buffer and the text stays empty.
Step next(int64_t id, int32_t cap = 256) {
  std::vector<char> buf(static_cast<size_t>(std::max(cap, 1)), 'Z');
  Step s{};
  s.status = -1;
  s.result = quarrow_session_next(id, cap > 0 ? buf.data() : nullptr, cap, &s.status);
  if (cap > 0) s.text = buf.data();
  return s;
}

// A prompt that tokenises (with the BOS token) to exactly `tokens` tokens.
std::string promptOfTokens(const std::string& model, int tokens) {
  // Loading the vocabulary alone is enough to tokenise and skips the weights.
  llama_model_params p = llama_model_default_params();
  p.vocab_only = true;
  llama_model* m = llama_model_load_from_file(model.c_str(), p);
  const llama_vocab* vocab = llama_model_get_vocab(m);
  std::string prompt;
  // Lengthens a run of q one character at a time until the token count matches. If no length below
  // 4 * tokens matches, the longest one tried is returned.
  for (int k = 1; k < 4 * tokens; ++k) {
    prompt.assign(static_cast<size_t>(k), 'q');
    // One slot for each byte plus eight spare leaves room for the BOS token; llama_tokenize
    // returns a negative count when the array is too small.
    std::vector<llama_token> out(prompt.size() + 8);
    const int n = llama_tokenize(vocab, prompt.c_str(), static_cast<int32_t>(prompt.size()), out.data(),
                                 static_cast<int32_t>(out.size()), true, true);
    if (n == tokens) break;
  }
  llama_model_free(m);
  return prompt;
}

// Closes the sessions a test opened through open(), even when an ASSERT ends it early. A test may
// also close one itself, since a second close does nothing.
class QuarrowSession : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int64_t id : _opened) quarrow_session_close(id);
  }
  int64_t open(WeightType type = WeightType::PQ2_0, int32_t nCtx = 256, const char* mmproj = nullptr) {
    const int64_t id = openSession(modelOf(type), nCtx, mmproj);
    // Failures come back as negative statuses, which are no ids and must not reach close.
    if (id > 0) _opened.push_back(id);
    return id;
  }
  std::vector<int64_t> _opened;
};

}  // namespace

TEST(Quarrow, VersionAndAvailability) {
  EXPECT_EQ(quarrow_abi_version(), 1);
  EXPECT_EQ(quarrow_available(), 1);
  EXPECT_STREQ(quarrow_engine_version(), "prism-b10709-9a9394a");
  // Compares the pointers, not the characters: repeated calls must return the same string.
  EXPECT_EQ(quarrow_engine_version(), quarrow_engine_version());
}

TEST(Quarrow, ProbeRecognisesThePrismFileTypes) {
  const std::string f32 = modelOf(WeightType::F32);
  const std::string ftype15 = prismScratchPath("ftype15.gguf");
  // Both variants are made from the F32 model and differ from it in this one metadata key.
  rewriteGguf(f32, ftype15, [](lm_gguf_context* g) { lm_gguf_set_val_u32(g, "general.file_type", 15); });
  const std::string noFtype = prismScratchPath("noftype.gguf");
  rewriteGguf(f32, noFtype, [](lm_gguf_context* g) { lm_gguf_remove_key(g, "general.file_type"); });
  struct Case {
    const char* name;
    std::string path;
    int32_t result;
  };
  const Case cases[] = {
      {"pq2_0", modelOf(WeightType::PQ2_0), 1},
      {"ptq1_0", modelOf(WeightType::PTQ1_0), 1},
      {"q2_0", modelOf(WeightType::Q2_0), 1},
      {"f32", f32, 0},
      {"file type 15", ftype15, 0},
      {"no file type", noFtype, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The junk must be replaced in each case: the architecture is reported even when the probe's
    // answer is 0.
    char arch[64] = "junk";
    EXPECT_EQ(quarrow_probe_model(c.path.c_str(), arch, sizeof arch), c.result);
    EXPECT_STREQ(arch, "llama");
  }
}

TEST(Quarrow, ProbeArgumentsAndFailures) {
  const std::string pq2 = modelOf(WeightType::PQ2_0);
  // A single byte has room for the terminator alone, so the name is cut to nothing while the probe
  // still answers 1.
  char one[1] = {'x'};
  EXPECT_EQ(quarrow_probe_model(pq2.c_str(), one, 1), 1);
  EXPECT_EQ(one[0], '\0');
  // With size 0 not even a terminator may be written.
  char untouched[4] = {'a', 'b', 'c', '\0'};
  EXPECT_EQ(quarrow_probe_model(pq2.c_str(), untouched, 0), 1);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(quarrow_probe_model(pq2.c_str(), nullptr, 64), 1);

  char arch[8] = "junk";
  EXPECT_EQ(quarrow_probe_model(nullptr, arch, sizeof arch), -2);
  EXPECT_STREQ(arch, "");
  const std::string missing = prismScratchPath("missing.gguf");
  EXPECT_EQ(quarrow_probe_model(missing.c_str(), arch, sizeof arch), -3);
  // Errors raised where there is no session to hold them are kept under id 0.
  EXPECT_EQ(std::string(quarrow_last_error(0)), "probe: cannot open " + missing);
}

TEST_F(QuarrowSession, OpenHandsOutIncreasingIdsAndReportsFailures) {
  const int64_t a = open();
  const int64_t b = open(WeightType::PTQ1_0);
  ASSERT_GT(a, 0);
  // Holds as long as nothing else in the process opens a session between the two calls.
  EXPECT_EQ(b, a + 1);
  quarrow_session_close(a);
  EXPECT_EQ(open(), b + 1);  // never reused

  EXPECT_EQ(quarrow_session_open(nullptr), -2);
  EXPECT_STREQ(quarrow_last_error(0), "open: null params");
  QuarrowOpenParams noPath{};
  EXPECT_EQ(quarrow_session_open(&noPath), -2);
  const std::string missing = prismScratchPath("absent.gguf");
  EXPECT_EQ(openSession(missing, 256), -3);
  EXPECT_EQ(std::string(quarrow_last_error(0)), "open: load failed for " + missing);
  // Closing a and the failed opens must leave session b working.
  EXPECT_EQ(quarrow_session_n_ctx(b), 256);
}

// Ids handed out are positive, so 0 stands for no session. Most calls answer -4, but the token
// count answers 0, and cancel and close ignore the id without leaving an error text.
TEST(Quarrow, UnknownSessionIds) {
  QuarrowGenerateParams g = greedy("hi", 4);
  EXPECT_EQ(quarrow_session_n_ctx(0), -4);
  EXPECT_EQ(quarrow_session_start(0, &g), -4);
  EXPECT_EQ(quarrow_session_token_count(0), 0);
  const Step s = next(0);
  EXPECT_EQ(s.result, -4);
  // The status says ended although the call failed, so a loop that runs while the status is 0
  // stops here too.
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.text, "");
  const uint8_t byte = 1;
  EXPECT_EQ(quarrow_session_add_image(987654, &byte, 1), -4);
  quarrow_session_cancel(987654);
  quarrow_session_close(987654);
  EXPECT_STREQ(quarrow_last_error(987654), "");
}

TEST_F(QuarrowSession, TurnStopsAtTheTokenLimit) {
  const int64_t id = open();
  QuarrowGenerateParams g = greedy("Once upon a time", 1);
  ASSERT_EQ(quarrow_session_start(id, &g), 0);
  EXPECT_EQ(quarrow_session_token_count(id), 0);
  const Step first = next(id);
  EXPECT_EQ(first.result, 0);
  // The limit can come to light one call late: with max_tokens 1 the first call may deliver the
  // token with status 0, and the second then ends the turn without adding one.
  if (first.status == 0) {  // unless the first token ended the turn
    EXPECT_EQ(quarrow_session_token_count(id), 1);
    const Step second = next(id);
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.status, 1);
  }
  // Asking again after the end is allowed and repeats status 1 with no text.
  const Step after = next(id);
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.text, "");
}

TEST_F(QuarrowSession, StartArgumentsAndContextOverflow) {
  const int64_t id = open(WeightType::PQ2_0, 256);
  EXPECT_EQ(quarrow_session_start(id, nullptr), -2);
  QuarrowGenerateParams noPrompt{};
  EXPECT_EQ(quarrow_session_start(id, &noPrompt), -2);
  // Bad arguments give -2 but record no text for the session.
  EXPECT_STREQ(quarrow_last_error(id), "");

  ASSERT_EQ(quarrow_session_n_ctx(id), 256);
  // A prompt that fills the context leaves no place for a reply token, so 256 of 256 is refused
  // and 255 is accepted. The reply limit isn't part of the check: 255 + 4 goes past 256 and start
  // still returns 0.
  const std::string exact = promptOfTokens(modelOf(WeightType::PQ2_0), 256);
  QuarrowGenerateParams g = greedy(exact.c_str(), 4);
  EXPECT_EQ(quarrow_session_start(id, &g), -6);
  EXPECT_STREQ(quarrow_last_error(id), "start: prompt (256 tokens) exceeds context 256");
  const std::string fits = promptOfTokens(modelOf(WeightType::PQ2_0), 255);
  g.prompt = fits.c_str();
  EXPECT_EQ(quarrow_session_start(id, &g), 0);
}

// A prompt longer than the engine's batch is evaluated in pieces rather than refused.
TEST_F(QuarrowSession, PromptLongerThanOneBatchIsEvaluated) {
  const int64_t id = open(WeightType::PQ2_0, 4096);
  // 2100 tokens lie just above 2048, llama.cpp's default batch size, and well inside the 4096
  // context.
  const std::string longPrompt = promptOfTokens(modelOf(WeightType::PQ2_0), 2100);
  QuarrowGenerateParams g = greedy(longPrompt.c_str(), 2);
  ASSERT_EQ(quarrow_session_start(id, &g), 0) << quarrow_last_error(id);
  EXPECT_EQ(next(id).result, 0);
}

TEST_F(QuarrowSession, CancelEndsTheTurnAtTheNextCall) {
  const int64_t id = open();
  QuarrowGenerateParams g = greedy("The weather today", 32);
  ASSERT_EQ(quarrow_session_start(id, &g), 0);
  quarrow_session_cancel(id);
  // Status 2 is reported once; the calls after it see an ordinary ended turn with status 1.
  EXPECT_EQ(next(id).status, 2);
  for (int i = 0; i < 2; ++i) {
    const Step s = next(id);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.text, "");
  }
  // a new turn clears the flag
  ASSERT_EQ(quarrow_session_start(id, &g), 0);
  EXPECT_NE(next(id).status, 2);
}

TEST_F(QuarrowSession, SecondStartReusesTheMatchingPrefix) {
  const int64_t id = open();
  QuarrowGenerateParams g = greedy("the the the cat sat on the mat", 3);
  ASSERT_EQ(quarrow_session_start(id, &g), 0);
  // Runs the turn to its end, so that the cache holds the prompt and the reply before the second
  // start.
  while (next(id).status == 0) {
  }
  const int generated = quarrow_session_token_count(id);

  testing::internal::CaptureStderr();
  ASSERT_EQ(quarrow_session_start(id, &g), 0);
  const std::string again = testing::internal::GetCapturedStderr();
  // The reuse counts are read from the line start writes to stderr. The same prompt matches in
  // full, yet its last token is evaluated again, because sampling needs fresh logits from it. With
  // a prompt of 20 tokens and 3 generated, the line would read reused 19 of 20, prefill 1, matched
  // 19 of 23 cached.
  const QRegularExpressionMatch m =
      QRegularExpression(
          R"(quarrow: start: reused (\d+) of (\d+) prompt tokens \(prefill 1; matched (\d+) of (\d+) cached\)\n)")
          .match(QString::fromStdString(again));
  ASSERT_TRUE(m.hasMatch()) << again;
  const int n = m.captured(2).toInt();
  EXPECT_EQ(m.captured(1).toInt(), n - 1);
  EXPECT_EQ(m.captured(3).toInt(), n - 1);
  EXPECT_EQ(m.captured(4).toInt(), n + generated);

  // A reset drops the cache before the comparison, so there is nothing to match (0 of 0) and all n
  // tokens are evaluated, although the prompt is unchanged.
  g.reset = 1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(quarrow_session_start(id, &g), 0);
  const std::string reset = testing::internal::GetCapturedStderr();
  EXPECT_NE(reset.find("start: reused 0 of " + std::to_string(n) + " prompt tokens (prefill " + std::to_string(n) +
                       "; matched 0 of 0 cached)"),
            std::string::npos)
      << reset;
}

TEST_F(QuarrowSession, TextFitsTheBufferAndEveryTypeGenerates) {
  for (WeightType type : {WeightType::PQ2_0, WeightType::PTQ1_0, WeightType::Q2_0}) {
    const int64_t id = open(type);
    QuarrowGenerateParams g{};
    g.prompt = "Hello";
    g.max_tokens = 6;
    g.temperature = 0.8f;
    g.top_k = 40;
    g.top_p = 0.9f;
    g.min_p = 0.05f;
    g.repeat_penalty = 1.1f;
    g.frequency_penalty = 0.1f;
    ASSERT_EQ(quarrow_session_start(id, &g), 0);
    Step s;
    int steps = 0;
    do {
      // The turn must still move forward when no text fits, or this loop would not end.
      s = next(id, 1);  // room for the terminator only
      EXPECT_EQ(s.text, "");
      ++steps;
    } while (s.result == 0 && s.status == 0);
    EXPECT_EQ(s.result, 0);
    EXPECT_LE(quarrow_session_token_count(id), 6);
    // Six tokens at one per call, plus one more call that reports the end.
    EXPECT_LE(steps, 7);
  }
}

TEST_F(QuarrowSession, ImagesNeedAProjectorAndCloseForgetsTheErrorText) {
  const int64_t plain = open();
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(quarrow_session_add_image(plain, bytes, 3), -2);
  EXPECT_STREQ(quarrow_last_error(plain), "add_image: session opened without an mmproj");
  quarrow_session_close(plain);
  quarrow_session_close(plain);  // closing twice does nothing
  EXPECT_STREQ(quarrow_last_error(plain), "");
  EXPECT_EQ(quarrow_session_n_ctx(plain), -4);

  // A failed open would make vision a negative status, and the last add_image on it would then
  // answer -4 instead of 0.
  const int64_t vision = open(WeightType::PQ2_0, 256, "/models/projector.gguf");
  // No bytes or a null pointer gives -2 without a text, unlike the missing projector above.
  EXPECT_EQ(quarrow_session_add_image(vision, bytes, 0), -2);
  EXPECT_EQ(quarrow_session_add_image(vision, nullptr, 3), -2);
  EXPECT_STREQ(quarrow_last_error(vision), "");
  EXPECT_EQ(quarrow_session_add_image(vision, bytes, 3), 0);
  // An empty projector path counts as none.
  const int64_t emptyProjector = open(WeightType::PQ2_0, 256, "");
  EXPECT_EQ(quarrow_session_add_image(emptyProjector, bytes, 3), -2);
}

TEST(QuarrowUtf8, CopyCutsBeforeACharacterThatDoesNotFit) {
  struct Case {
    std::string text;
    int cap;
    std::string expected;
  };
  // The cap includes the terminator: at cap 4 three bytes are usable, so the two bytes of é after
  // "ab" don't fit and the whole character goes. The literals before "b" are split because b is a
  // hex digit and would otherwise join the escape.
  const Case cases[] = {
      {"llama", 64, "llama"},
      {"llama", 3, "ll"},
      {"llama", 1, ""},
      {"ab\xC3\xA9", 4, "ab"},  // é would need bytes 2 and 3
      {"ab\xC3\xA9", 5, "ab\xC3\xA9"},
      {"a\xE2\x82\xAC"
       "b",
       5, "a\xE2\x82\xAC"},  // € fits exactly
      {"a\xE2\x82\xAC"
       "b",
       4, "a"},
      {"\xF0\x9F\x98\x80", 4, ""},
  };
  for (const Case& c : cases) {
    char buf[64];
    // The fill makes a missing terminator show up as trailing Z characters in the comparison.
    std::memset(buf, 'Z', sizeof buf);
    quarrow::copyUtf8(c.text, buf, c.cap);
    EXPECT_EQ(std::string(buf), c.expected) << c.text << " cap " << c.cap;
  }
  char untouched[2] = {'x', '\0'};
  // A cap of 0 writes nothing, and a null buffer is accepted even with a positive cap.
  quarrow::copyUtf8("abc", untouched, 0);
  EXPECT_STREQ(untouched, "x");
  quarrow::copyUtf8("abc", nullptr, 5);
}

TEST(QuarrowUtf8, IncompleteTailHoldsBackOnlyUnfinishedSequences) {
  struct Case {
    std::string text;
    size_t tail;
  };
  // The tail counts the bytes at the end that later bytes could still complete. Malformed endings
  // count as 0, since waiting would never complete them and the text would stay held back.
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"ab\xC3", 1},      // first byte of é
      {"ab\xC3\xA9", 0},  // é complete
      {"a\xE2\x82", 2},   // two of the three bytes of €
      {"a\xE2", 1},
      {"a\xE2\x82\xAC", 0},
      {"\xF0\x9F\x98", 3},  // three of four
      {"\xF0\x9F\x98\x80", 0},
      {"\x80", 0},               // a lone continuation byte: nothing to wait for
      {"a\x80\x80\x80\x80", 0},  // four continuation bytes
      {"\xFF\x80", 0},           // not a lead byte
  };
  for (const Case& c : cases) EXPECT_EQ(quarrow::incompleteTail(c.text), c.tail) << testing::PrintToString(c.text);
}
