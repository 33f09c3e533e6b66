// The app-side binding: native records as the worker builds them, text decoding, media
// tags, the inference worker's routing of concurrent requests, and a missing library.

#include "common/temp_home.h"
#include "tamsel/binding/io/tamsel_bindings_generated.h"
#include "tamsel/binding/io/tamsel_io_haldrin.h"
#include "tamsel/binding/io/tamsel_io_helpers.h"
#include "tamsel/binding/io/tamsel_io_tokenize.h"
#include "tamsel/binding/tamsel_fixed_inference.h"
#include "tamsel/binding/tamsel_media.h"
#include "tiny_gguf.h"

#include <QHash>

#include <gtest/gtest.h>

using namespace corvelle::tamsel;

namespace {

// Checks conversions on plain values first, then runs live calls against the tiny model. The
// conversion tests need no worker: they call one function and compare its result with literals.
// The inference test collects its callbacks in a table keyed by request id, while the token count
// and session tests run a coroutine to its end and look at what it returned or threw. Request
// structs are filled by hand, so fields not set here keep their defaults.
TEST(TamselBinding, NativeRecordLeavesEmptyTextsNull) {
  TamselInferenceRequest r;
  r.input = QStringLiteral("héllo");
  r.modelPath = QStringLiteral("/m.gguf");
  r.grammar = QString();
  r.mmprojPath = QString();
  r.draftModelPath = QString();
  r.probsCandidates = QStringLiteral("T,N");
  r.flashAttn = false;
  r.temperature = 0.25;
  r.contextSize = 4096;
  auto* native = toNativeRequest(7, r, nullptr);
  EXPECT_EQ(native->request_id, 7);
  EXPECT_STREQ(native->input, "h\xc3\xa9llo");
  EXPECT_EQ(native->grammar, nullptr);
  EXPECT_EQ(native->mmproj_path, nullptr);
  EXPECT_EQ(native->draft_model_path, nullptr);
  EXPECT_STREQ(native->probs_candidates, "T,N");
  // False is written as 2, not 0, and true below as 1, so the native field is not a plain copy of
  // the bool.
  EXPECT_EQ(native->flash_attn, 2);
  EXPECT_EQ(native->reserved1, 0u);
  EXPECT_EQ(native->reserved2, 0u);
  EXPECT_EQ(native->fresh_prompt, 0);
  EXPECT_EQ(native->pad0, 0);
  EXPECT_EQ(native->logger, nullptr);
  EXPECT_FLOAT_EQ(native->temperature, 0.25f);
  EXPECT_EQ(native->context_size, 4096);
  // The text pointers belong to the record, so they are read before this. Each toNativeRequest is
  // paired with one freeNativeRequest, also when the variable is reused.
  freeNativeRequest(native);
  r.flashAttn = true;
  r.freshPrompt = true;
  native = toNativeRequest(8, r, nullptr);
  EXPECT_EQ(native->flash_attn, 1);
  EXPECT_EQ(native->fresh_prompt, 1);
  freeNativeRequest(native);
}

TEST(TamselBinding, TokenCountsReadThePromptFigures) {
  const auto counts = tamselTokenCounts(
      QStringLiteral(R"({"tokens_predicted":12,"tokens_evaluated":300,"prompt_n":299,"prompt_us":45210})"));
  EXPECT_EQ(counts.predicted, 12);
  EXPECT_EQ(counts.evaluated, 300);
  EXPECT_EQ(counts.promptDecoded, 299);
  EXPECT_EQ(counts.promptMicros, 45210);
  // Without the prompt fields both figures read -1, which keeps "not reported" apart from a real
  // count of 0.
  const auto older = tamselTokenCounts(QStringLiteral(R"({"tokens_predicted":3,"tokens_evaluated":9})"));
  EXPECT_EQ(older.promptDecoded, -1);
  EXPECT_EQ(older.promptMicros, -1);
}

TEST(TamselBinding, ReceivedTextsDecodeToTheirLongestValidPrefix) {
  const struct {
    QByteArray bytes;
    QString text;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3", "caf"},
      {"caf\xc3\xa9", "café"},
      {"ab\xffz", "ab"},
      {"\xff"
       "abc",
       ""},
      {"\xe2\x82", ""},
      {"", ""},
  };
  // Decoding stops at the first byte that cannot complete a character: "ab", 0xff, "z" gives "ab",
  // and the z is lost too. A lone 0xc3 after "caf" is dropped, but followed by 0xa9 it becomes é.
  for (const auto& c : cases) EXPECT_EQ(decodeUtf8Prefix(c.bytes), c.text) << c.bytes.toHex().toStdString();
  EXPECT_EQ(pointerCharToString(nullptr), "");
  EXPECT_EQ(pointerCharToString("ok"), "ok");
  // Stricter than the prefix decoder: one bad byte empties the whole text, where decodeUtf8Prefix
  // would keep "bad".
  EXPECT_EQ(pointerCharToString("bad\xff"), "");
}

// Three bytes encode to four base64 characters without padding (AQID), two bytes need one "="
// (YWI=), so both endings are covered.
TEST(TamselBinding, MediaTagsLeadThePrompt) {
  EXPECT_EQ(buildTamselVisionInput("Describe", QByteArray("\x01\x02\x03")),
            "<img src=\"data:image/jpeg;base64,AQID\">Describe");
  EXPECT_EQ(buildTamselAudioInput("Transcribe", QByteArray("ab")),
            "<audio src=\"data:audio/wav;base64,YWI=\">Transcribe");
}

TEST(TamselBinding, ConcurrentRequestsGetConsecutiveIdsAndSeparateAnswers) {
  struct Answer {
    QString last;
    int doneCalls = 0;
    bool inOrder = true;  // each text the one before it and more: none repeated or reordered
  };
  QHash<int, Answer> answers;
  const auto request = [](const QString& prompt) {
    TamselInferenceRequest r;
    r.input = prompt;
    r.modelPath = QString::fromStdString(corvelle::test::tinyGgufPath());
    r.contextSize = 256;
    r.numThreads = 2;
    r.maxTokens = 8;
    // Temperature 0 with a repeat penalty of 1 makes the choice greedy, which lets the first and
    // third answers be compared below.
    r.temperature = 0.0;
    r.penaltyRepeat = 1.0;
    return r;
  };
  // Sent back to back; their callbacks interleave on the way back.
  QList<int> ids;
  for (const QString& prompt : {QStringLiteral("Alpha"), QStringLiteral("Beta beta"), QStringLiteral("Alpha")}) {
    // The id is known only when the call returns, so the callback shares this cell and reads it
    // later. A callback that ran before the assignment would file its text under 0.
    auto id = std::make_shared<int>(0);
    *id = tamselInferenceFixed(request(prompt), [&answers, id](const QString& text, const QString&, bool done) {
      auto& a = answers[*id];
      // The engine calls back only when its text grew; the done call repeats the whole text.
      if (!text.startsWith(a.last) || (!done && text.size() <= a.last.size())) a.inOrder = false;
      // An empty done text leaves the last streamed text in place.
      if (!text.isEmpty()) a.last = text;
      if (done) ++a.doneCalls;
    });
    ids.append(*id);
  }
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  ASSERT_TRUE(corvelle::test::waitUntil(
      [&] {
        for (int id : ids) {
          // value() gives a default Answer for an id not heard from yet, so it counts as
          // unfinished and nothing is inserted.
          if (answers.value(id).doneCalls == 0) return false;
        }
        return true;
      },
      60000));
  for (int id : ids) {
    // The wait is satisfied by one or more done calls; this rules out a second one seen by then.
    EXPECT_EQ(answers[id].doneCalls, 1);
    EXPECT_TRUE(answers[id].inOrder);
  }
  EXPECT_EQ(answers[ids[0]].last, answers[ids[2]].last) << "same prompt, same greedy answer";
  EXPECT_FALSE(answers[ids[0]].last.startsWith(QLatin1String("Error:")));
  tamselCancelInferenceFixed(ids[0]);  // finished: harmless
}

// A count is asked, when the worker reaches it and between its chunks, whether anyone
// still waits for it: one queued for a client that went away is not made.
TEST(TamselBinding, ATokenCountNoOneWaitsForIsNotMade) {
  const TamselTokenizeRequest request{QStringLiteral("abc"), QString::fromStdString(corvelle::test::tinyGgufPath())};
  int asked = 0;
  // The tally in asked runs on across calls: 2 after the first count, 3 after the second.
  const auto count = [&](bool gone) {
    qint64 n = 0;
    // The coroutine uses the lambda's captures after it suspends. The temporary lambda lives until
    // the end of this full expression, so runTask must finish the task within it.
    EXPECT_TRUE(corvelle::test::runTask([&]() -> QCoro::Task<> {
      auto counting = tamselTokenize(request, [&asked, gone]() {
        ++asked;
        return gone;
      });
      n = co_await std::move(counting);
    }()));
    return n;
  };
  EXPECT_EQ(count(false), 4) << "three byte tokens and the beginning of text";
  EXPECT_EQ(asked, 2) << "when the worker reaches it, and again before its (one) chunk";
  EXPECT_LT(count(true), 0);
  EXPECT_EQ(asked, 3) << "a count no one waits for is not begun";
}

TEST(TamselBinding, MissingLibraryFailsTheCallInsteadOfHanging) {
  setTamselLibraryPathForTesting(QStringLiteral("/nonexistent/libtamsel.so"));
  QString error;
  ASSERT_TRUE(corvelle::test::runTask([&]() -> QCoro::Task<> {
    try {
      // Opening and awaiting are both inside the try, so the load error is caught whether it is
      // thrown at the call or at the await.
      auto open = haldrinSessionOpen(HaldrinOpenParams{QStringLiteral("/m.gguf"), 256, 2});
      co_await std::move(open);
    } catch (const TamselLoadError& e) {
      error = QString::fromUtf8(e.what());
    }
  }()));
  setTamselLibraryPathForTesting(QString());
  EXPECT_TRUE(error.startsWith(QLatin1String("Failed to open the Tamsel library"))) << error.toStdString();
}

}  // namespace
