// The app's engine binding over the real libsnorrel and a tiny router model: found by path,
// the model read from the environment, a query planned on the worker thread.

#include "common/temp_home.h"
#include "tiny_gguf.h"
#include "tool_routing/live_snorrel_backend.h"
#include "tool_routing/snorrel_engine.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using corvelle::app::LiveSnorrelBackend;
using corvelle::app::SnorrelEngine;
using corvelle::app::SnorrelResponse;

TEST(SnorrelBinding, PlansAQueryThroughTheRealLibrary) {
  corvelle::test::TempHome home;
  QTemporaryDir dir;
  corvelle::test::TinyGgufOptions options;
  options.contextLength = 4096;
  options.extraPieces = {"{\"function_calls\":[", "{\"name\":\"clock_now\",\"arguments\":{}}", "]}"};
  // The extra pieces follow the base vocabulary, so their token ids start at its size. The script
  // plays the three in order, which joins them into
  // {"function_calls":[{"name":"clock_now","arguments":{}}]}.
  const int first = corvelle::test::tinyGgufVocabSize();
  options.script = {first, first + 1, first + 2};
  const std::string model = dir.filePath(QStringLiteral("router.gguf")).toStdString();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(model, options, &error)) << error;
  // Must be set before the wait for isAvailable below, since the model is found through this
  // variable.
  qputenv("SNORREL_MODEL_PATH", QByteArray::fromStdString(model));

  SnorrelEngine engine({QStringLiteral(SNORREL_LIB)});
  // The backend works on this engine by reference, so the engine is declared first and destroyed
  // last.
  LiveSnorrelBackend backend(engine);
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return backend.isAvailable(); }));
  const std::optional<QString> index = LiveSnorrelBackend::toolIndexPath();
  ASSERT_TRUE(index);
  auto tools = nlohmann::ordered_json::array();
  tools.push_back({{"name", "clock_now"}, {"description", "The time now"}, {"parameters", {{"type", "object"}}}});

  bool bound = false;
  std::optional<QString> bindError;
  // Bind, reset and complete are issued without waiting in between. Their callbacks write to
  // locals of this test, which therefore have to outlive them.
  backend.bind(QStringLiteral("Time: 12:00"), tools, [&](std::optional<QString> e) {
    bindError = e;
    bound = true;
  });
  bool reset = false;
  backend.reset([&] { reset = true; });
  std::optional<SnorrelResponse> response;
  std::optional<QString> completeError;
  bool done = false;
  backend.complete(QStringLiteral("what time is it"), [&](auto r, auto e) {
    response = r;
    completeError = e;
    done = true;
  });
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return done; }));
  // Waiting for the last request alone is enough only if requests finish in the order issued; this
  // checks that the earlier two did.
  EXPECT_TRUE(bound && reset);
  ASSERT_FALSE(bindError) << bindError->toStdString();
  ASSERT_TRUE(response) << completeError.value_or(QString()).toStdString();
  EXPECT_TRUE(response->success);
  ASSERT_EQ(response->calls.size(), 1);
  EXPECT_EQ(response->calls.first().name, QStringLiteral("clock_now"));
  EXPECT_TRUE(response->calls.first().arguments.empty());
  // The tool index must be on disk once the tools are bound.
  EXPECT_TRUE(QFile::exists(*index));
}

}  // namespace
