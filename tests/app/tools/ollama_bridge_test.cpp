/*
 * Drives the Ollama tool bridge against a local HTTP peer with scripted answers, and the cloud
 * tool host against the shared registry. The bridge test follows one exchange: post the chat with
 * tool definitions, run the calls in the reply, then post again with their results. Both the
 * bridge and the host find their tools in the registry that ToolTest empties before each test, so
 * a test registers what it needs first.
 */
#include "tool_test_support.h"

#include "common/http_peer.h"
#include "tools/ollama_tools_bridge.h"
#include "tools/registry_cloud_tool_host.h"

#include <atomic>

namespace corvelle::test {
namespace {

using app::OllamaToolsBridge;
using app::ToolArgs;

class OllamaBridgeTest : public ToolTest {
 protected:
  HttpPeer peer;
};

TEST_F(OllamaBridgeTest, ModelSupportsToolsTable) {
  // Atomic because httplib runs the handler on a server thread while the test body reads the
  // count.
  std::atomic<int> shows{0};
  peer.server.Post("/api/show", [&](const httplib::Request& req, httplib::Response& res) {
    ++shows;
    const auto body = ToolArgs::parse(req.body);
    const std::string name = body["name"];
    if (name == "gone") {
      res.status = 404;
      return;
    }
    // The reply depends on the name: "small" gives 500M with llama, "mid" gives 1.5B with qwen2,
    // and "big" falls through to 7B with llama.
    std::string size = name == "small" ? "500M" : name == "mid" ? "1.5B" : "7B";
    std::string family = name == "mid" ? "qwen2" : "llama";
    res.set_content(R"({"details":{"parameter_size":")" + size + R"(","families":[")" + family + R"("]}})",
                    "application/json");
  });
  peer.start();
  const struct {
    const char* model;
    bool supports;
  } cases[] = {
      {"SmolLM2:1.7b", false},
      {"small", false},
      {"big", true},
      {"mid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(resultOf(OllamaToolsBridge::modelSupportsTools(peer.url(), c.model, {})), c.supports);
  }
  EXPECT_EQ(shows, 3);  // the small-model names never reach the server
  HttpPeer silent;
  silent.start();  // answers 404 to everything
  // With no size or family to read, the name alone decides. "llama3.2" and "Llama3.2" get
  // different answers, so the fallback is case sensitive.
  for (const auto& [model, supports] : std::vector<std::pair<const char*, bool>>{
           {"llama3.2", true}, {"Llama3.2", false}, {"qwen2.5", false}, {"mistral:7b", true}})
    EXPECT_EQ(resultOf(OllamaToolsBridge::modelSupportsTools(silent.url(), model, {})), supports) << model;
}

TEST_F(OllamaBridgeTest, OneExchangeRunsTheCallsAndAsksAgain) {
  app::ToolRegistry::instance().registerTool(fakeTool("calc", "42"));
  std::vector<std::string> bodies;
  std::string auth;
  // The number of bodies received picks the reply. The first request gets two calls, a registered
  // tool without arguments and an unknown one; the next gets the closing text.
  peer.server.Post("/api/chat", [&](const httplib::Request& req, httplib::Response& res) {
    bodies.push_back(req.body);
    auth = req.get_header_value("Authorization");
    if (bodies.size() == 1)
      res.set_content(
          R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"calc"}},{"function":{"name":"nope","arguments":{"x":1}}}]}})",
          "application/json");
    else
      res.set_content(R"({"message":{"content":"It is 42."},"eval_count":3})", "application/json");
  });
  peer.start();
  const OllamaToolsBridge::Headers headers{{"Authorization", "Bearer t"}};
  const ToolArgs messages = ToolArgs::array({ToolArgs{{"role", "user"}, {"content", "6*7?"}}});
  const auto first = resultOf(OllamaToolsBridge::chatCompletionWithTools(
      headers, peer.url(), 300, messages, "llama3.2", app::ToolRegistry::instance().toOllamaFormat()));
  EXPECT_EQ(auth, "Bearer t");
  // The first 30 characters run exactly to the end of "messages", which pins the key order of the
  // request: model first, then messages.
  EXPECT_EQ(ToolArgs::parse(bodies[0]).dump().substr(0, 30), R"({"model":"llama3.2","messages")");
  // A call without an arguments key still runs, and an unknown tool fills its own slot with a
  // failed result instead of ending the batch. Results therefore line up with the calls by index.
  const auto results = resultOf(OllamaToolsBridge::executeToolCalls(first, {}));
  ASSERT_EQ(results.size(), 2);
  EXPECT_EQ(results[0].result, "42");
  EXPECT_FALSE(results[1].success);
  const auto final =
      resultOf(OllamaToolsBridge::getFinalResponse(headers, peer.url(), first, 300, messages, "llama3.2", results));
  EXPECT_EQ(final["message"]["content"], "It is 42.");
  const auto second = ToolArgs::parse(bodies[1]);
  // The tool definitions are not offered again in the request for the final answer.
  EXPECT_FALSE(second.contains("tools"));
  // Index 0 is the user's message, 1 the assistant reply that asked for the calls, and 2 and 3 the
  // results in call order.
  EXPECT_EQ(second["messages"][1]["role"], "assistant");
  EXPECT_EQ(second["messages"][2]["content"], "42");
  // rfind with position 0 is a prefix test, so whatever follows "not found" may change freely.
  EXPECT_EQ(
      second["messages"][3]["content"].get<std::string>().rfind("Tool execution failed: Tool \"nope\" not found", 0),
      0u);

  // Arguments that are a JSON text fail the step; a reply without calls gives none.
  const auto bad = ToolArgs::parse(R"({"message":{"tool_calls":[{"function":{"name":"calc","arguments":"{}"}}]}})");
  // Unlike an unknown tool name, which only marks its own result as failed, this throws out of the
  // whole step.
  EXPECT_THROW(resultOf(OllamaToolsBridge::executeToolCalls(bad, {})), app::ToolError);
  EXPECT_TRUE(resultOf(OllamaToolsBridge::executeToolCalls(ToolArgs{{"message", {{"content", "hi"}}}}, {})).isEmpty());
}

TEST_F(OllamaBridgeTest, CloudToolHostRunsThroughTheExecutor) {
  app::ToolRegistry::instance().registerTool(fakeTool("calc", "42"));
  app::RegistryCloudToolHost host;
  // The tool counts as enabled without loadEnabledState having run, because a newly registered
  // tool starts switched on.
  ASSERT_EQ(host.enabledTools().size(), 1);
  EXPECT_EQ(host.enabledTools().front().parameters["type"], "object");
  const auto ok = resultOf(host.executeTool("calc", app::CloudJson::object(), {}));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.result, "42");
  // An unknown name comes back as a result carrying the error text, not as an exception, and
  // without the "Tool execution failed: " prefix seen in the bridge's chat message.
  const auto missing = resultOf(host.executeTool("nope", app::CloudJson::object(), {}));
  EXPECT_FALSE(missing.success);
  EXPECT_TRUE(missing.result.startsWith("Tool \"nope\" not found"));
}

}  // namespace
}  // namespace corvelle::test
