// The router's grammar from tool schemas: what it lets through, checked with llama.cpp's own
// grammar parser, and names that need escaping.

#include "snorrel_grammar.h"

#include "llama.h"
#include "tiny_gguf.h"

#include <gtest/gtest.h>

namespace {

TEST(SnorrelGrammar, ReadsNamesKeysAndChoicesFromTheSchemas) {
  // Of the four enum entries "x", "y" and 3 count as choices. The key n has an empty schema and is
  // still an argument, and a tool without parameters is accepted with none.
  const auto tools = snorrel::readTools(nlohmann::json::parse(R"([
    {"name":"a","parameters":{"properties":{"mode":{"type":"string","enum":["x","y",3,{"no":1}]},"n":{}}}},
    {"name":"b","description":"no parameters"}])"),
                                        nullptr);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "a");
  ASSERT_EQ((*tools)[0].args.size(), 2u);
  EXPECT_EQ((*tools)[0].args[0].key, "mode");
  EXPECT_EQ((*tools)[0].args[0].choices.size(), 3u);  // the object is no choice
  EXPECT_TRUE((*tools)[1].args.empty());
}

TEST(SnorrelGrammar, NamesThatNeedEscapingStillGiveAGrammarTheEngineParses) {
  llama_backend_init();
  llama_model_params params = llama_model_default_params();
  // The grammar sampler needs just the vocabulary, not the weights.
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file(corvelle::test::tinyGgufPath().c_str(), params);
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const auto tools = snorrel::readTools(nlohmann::json::parse(R"([
    {"name":"quote\"back\\slash","parameters":{"properties":{"k\"ey":{"type":"boolean"},"é":{"enum":["a\nb"]}}}},
    {"name":"plain","parameters":{"properties":{"n":{"type":"number"},"l":{"type":"array"},"o":{"type":"object"}}}}])"),
                                        nullptr);
  ASSERT_TRUE(tools);
  const std::string grammar = snorrel::buildGrammar(*tools);
  EXPECT_NE(grammar.find(R"("{\"name\":\"quote\\\"back\\\\slash\",\"arguments\":")"), std::string::npos) << grammar;
  EXPECT_NE(grammar.find(R"(\"a\\nb\")"), std::string::npos) << grammar;
  // Without tools the sole reply the grammar allows is an empty plan.
  EXPECT_EQ(snorrel::buildGrammar({}), "root ::= \"{\\\"function_calls\\\":[]}\"\n");
  for (const std::string& g : {grammar, snorrel::buildGrammar({})}) {
    llama_sampler* sampler = llama_sampler_init_grammar(vocab, g.c_str(), "root");
    // llama.cpp returns null for a grammar it can't parse, so a non-null sampler is the proof that
    // it parses.
    EXPECT_NE(sampler, nullptr) << g;
    if (sampler) llama_sampler_free(sampler);
  }
  // Freed after the samplers, which were built on this model's vocabulary.
  llama_model_free(model);
}

}  // namespace
