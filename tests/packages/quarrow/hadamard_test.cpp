// Hadamard-folded weights: key validation, the transforms attached at load, the
// graph (one rotated activation per input), the graph check, and the numbers: a
// folded model computes the same logits as its unfolded twin.

#include "prism_test_files.h"

#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "llama-cpp.h"
#include "llama-ext.h"
#include "llama-hadamard.h"
#include "llama.h"
#include "loaded_cpu_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using corvelle::test::LogCapture;
using corvelle::test::prismModel;
using corvelle::test::prismScratchPath;
using corvelle::test::rewriteGguf;
using quarrow::tools::ConvertOptions;
using quarrow::tools::WeightType;

namespace {

using ModelPtr = llama_model_ptr;
using ContextPtr = llama_context_ptr;

// Options for a folded conversion; default options, as the twin test uses them, give the plain
// model.
ConvertOptions folded(WeightType type, uint32_t block, bool explicitSigns, bool latent) {
  ConvertOptions o;
  o.weightType = type;
  o.fold.blockSize = block;
  o.fold.explicitSigns = explicitSigns;
  o.fold.latentEmbeddings = latent;
  return o;
}

// Gives null on failure. The reason is then found only in the log, where loadError looks for it.
ModelPtr load(const std::string& path, bool vocabOnly) {
  llama_model_params p = llama_model_default_params();
  p.vocab_only = vocabOnly;
  return ModelPtr(llama_model_load_from_file(path.c_str(), p));
}

// The context uses the model without owning it, so callers declare the model first and it is
// destroyed last. The batch of 64 is ample for the nine tokens these tests decode.
ContextPtr newContext(llama_model* model) {
  llama_context_params p = llama_context_default_params();
  p.n_ctx = 128;
  p.n_batch = 64;
  p.n_threads = 2;
  p.n_threads_batch = 2;
  return ContextPtr(llama_init_from_model(model, p));
}

// The pointer array borrows from values and lasts only for this call. An empty list writes an
// array of length 0, which differs from a missing key.
void setStrings(lm_gguf_context* g, const char* key, const std::vector<std::string>& values) {
  std::vector<const char*> p;
  for (const std::string& v : values) p.push_back(v.c_str());
  lm_gguf_set_arr_str(g, key, p.data(), p.size());
}

void setInts(lm_gguf_context* g, const char* key, const std::vector<int32_t>& values) {
  lm_gguf_set_arr_data(g, key, LM_GGUF_TYPE_INT32, values.data(), values.size());
}

// A valid sign list that flips nothing, for cases where only its length matters.
std::vector<int32_t> ones(size_t n) { return std::vector<int32_t>(n, 1); }

// Loads a copy of the folded base model with its keys edited; the load's error text
// ("" when it loaded).
std::string loadError(const std::function<void(lm_gguf_context*)>& edit, bool vocabOnly) {
  const std::string file = prismScratchPath("keys.gguf");
  // The base has block size 64, explicit signs and no latent table. Each call writes the scratch
  // file anew from it, so edits do not add up between cases.
  rewriteGguf(prismModel(folded(WeightType::F32, 64, true, false)), file, edit);
  // Starts after the file is written, so the text holds what the load logged and nothing from the
  // conversion.
  LogCapture log;
  ModelPtr model = load(file, vocabOnly);
  if (model) return "";
  const std::string text = log.text();
  const std::string marker = "error loading model: ";
  const size_t at = text.find(marker);
  // Without the marker the whole log is returned, so that a failed comparison shows what was
  // logged instead.
  if (at == std::string::npos) return text;
  // From the end of the marker to the end of its line. The marker has 21 characters: found at 10
  // with the newline at 40, it gives 9 characters from position 31. If there is no newline, substr
  // stops at the end of the text.
  return text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
}

// Decodes one fixed prompt and returns the logits after its last token, one for each vocabulary
// entry. Failures throw, so a test cannot go on to compare empty results.
std::vector<float> logitsOf(const std::string& path) {
  ModelPtr model = load(path, false);
  if (!model) throw std::runtime_error("cannot load " + path);
  ContextPtr ctx = newContext(model.get());
  if (!ctx) throw std::runtime_error("no context for " + path);
  std::vector<llama_token> tokens = {1, 70, 105, 112, 112, 115, 36, 123, 115};
  if (llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))) != 0)
    throw std::runtime_error("decode failed");
  const int n = llama_vocab_n_tokens(llama_model_get_vocab(model.get()));
  // Index -1 means the last output, here the one for the final token of the prompt.
  const float* l = llama_get_logits_ith(ctx.get(), -1);
  // Copied because the context owns the logits and is freed on return.
  return std::vector<float>(l, l + n);
}

// Steps back through reshapes and views to the tensor that produced the data, so that two readers
// of one activation compare equal by pointer even when each reshaped it.
const lm_ggml_tensor* throughViews(const lm_ggml_tensor* t) {
  while (t->op == LM_GGML_OP_RESHAPE || t->op == LM_GGML_OP_VIEW) t = t->src[0];
  return t;
}

// Three signs together: a matrix product, the Hadamard hint in its parameters and a left operand
// whose name starts with the prefix. The operation is tested first, because a leaf tensor has no
// src[0] to read a name from.
bool isRotation(const lm_ggml_tensor* t) {
  return t->op == LM_GGML_OP_MUL_MAT && t->op_params[1] == LM_GGML_HINT_SRC0_IS_HADAMARD &&
         std::string(t->src[0]->name).rfind("prism.hadamard.", 0) == 0;
}

}  // namespace

TEST(Hadamard, KeyValidation) {
  struct Case {
    const char* name;
    std::function<void(lm_gguf_context*)> edit;
    std::string error;  // "" loads
  };
  // Most edits break a single key of a valid file. Those that break two pin the order of the
  // checks, as the expected text names the key that must be reported first.
  const Case cases[] = {
      {"valid file", [](lm_gguf_context*) {}, ""},
      {"version 2", [](lm_gguf_context* g) { lm_gguf_set_val_u32(g, "prism.hadamard.version", 2); },
       "unsupported prism.hadamard.version: 2"},
      {"missing axis", [](lm_gguf_context* g) { lm_gguf_remove_key(g, "prism.hadamard.axis"); },
       "key not found in model: prism.hadamard.axis"},
      {"block size 0", [](lm_gguf_context* g) { lm_gguf_set_val_u32(g, "prism.hadamard.block_size", 0); },
       "invalid prism.hadamard.block_size: 0"},
      {"block size 3", [](lm_gguf_context* g) { lm_gguf_set_val_u32(g, "prism.hadamard.block_size", 3); },
       "invalid prism.hadamard.block_size: 3"},
      {"block size 6", [](lm_gguf_context* g) { lm_gguf_set_val_u32(g, "prism.hadamard.block_size", 6); },
       "invalid prism.hadamard.block_size: 6"},
      {"block size 1", [](lm_gguf_context* g) { lm_gguf_set_val_u32(g, "prism.hadamard.block_size", 1); }, ""},
      {"transform with a trailing blank",
       [](lm_gguf_context* g) {
         // The blank at the end makes the name unknown: it is compared exactly, without trimming.
         lm_gguf_set_val_str(g, "prism.hadamard.transform", "normalized-sylvester-walsh-hadamard ");
       },
       "unsupported prism.hadamard.transform: normalized-sylvester-walsh-hadamard "},
      {"axis before sign mode",
       [](lm_gguf_context* g) {
         // Both values are unsupported, and the axis must be the one reported.
         lm_gguf_set_val_str(g, "prism.hadamard.axis", "output");
         lm_gguf_set_val_str(g, "prism.hadamard.sign_mode", "random");
       },
       "unsupported prism.hadamard.axis: output"},
      {"sign mode before an empty weight list",
       [](lm_gguf_context* g) {
         // The mode is unsupported and the list is empty; the mode must be reported first.
         lm_gguf_set_val_str(g, "prism.hadamard.sign_mode", "random");
         setStrings(g, "prism.hadamard.weight_names", {});
       },
       "unsupported prism.hadamard.sign_mode: random"},
      {"empty weight list", [](lm_gguf_context* g) { setStrings(g, "prism.hadamard.weight_names", {}); },
       "prism.hadamard.weight_names is empty"},
      {"no sign widths", [](lm_gguf_context* g) { setInts(g, "prism.hadamard.sign_widths", {}); },
       "prism.hadamard.sign_mode is explicit but sign_widths is empty"},
      {"widths 128 and 64 with 192 values",
       [](lm_gguf_context* g) {
         // The vectors of all widths lie end to end in one array, so its length must be the sum of
         // the widths: 128 + 64 = 192.
         setInts(g, "prism.hadamard.sign_widths", {128, 64});
         setInts(g, "prism.hadamard.sign_values", ones(192));
       },
       ""},
      {"width 96 with block 64",
       [](lm_gguf_context* g) {
         // The number of values fits the width, which leaves only the width to object to: 96 is
         // not a multiple of 64.
         setInts(g, "prism.hadamard.sign_widths", {96});
         setInts(g, "prism.hadamard.sign_values", ones(96));
       },
       "invalid prism.hadamard sign width: 96"},
      {"width 64 with 128 values",
       [](lm_gguf_context* g) {
         // Here the width is valid, and the 128 values are more than its 64.
         setInts(g, "prism.hadamard.sign_widths", {64});
         setInts(g, "prism.hadamard.sign_values", ones(128));
       },
       "prism.hadamard.sign_values length mismatch"},
      {"a zero sign",
       [](lm_gguf_context* g) {
         // The length is right, so the load has to look at the values themselves to find the zero.
         std::vector<int32_t> v = ones(64);
         v[5] = 0;
         setInts(g, "prism.hadamard.sign_widths", {64});
         setInts(g, "prism.hadamard.sign_values", v);
       },
       "prism.hadamard sign values must be +/-1"},
      {"accepted names",
       [](lm_gguf_context* g) {
         // The base model has only layers 0 and 1. The name passes because this stage judges its
         // form and does not look for the tensor.
         setStrings(g, "prism.hadamard.weight_names", {"blk.3.attn_q.weight", "output.weight"});
       },
       ""},
      {"duplicate weight",
       [](lm_gguf_context* g) {
         setStrings(g, "prism.hadamard.weight_names", {"output.weight", "output.weight"});
       },
       "duplicate prism.hadamard weight: output.weight"},
      {"latent table other than token_embd",
       [](lm_gguf_context* g) { setStrings(g, "prism.hadamard.inverse_weight_names", {"output.weight"}); },
       "prism.hadamard: weight 'output.weight' is not a verified inverse-after-lookup table"},
      {"token_embd in both lists",
       [](lm_gguf_context* g) {
         setStrings(g, "prism.hadamard.weight_names", {"output.weight"});
         setStrings(g, "prism.hadamard.inverse_weight_names", {"token_embd.weight", "token_embd.weight"});
       },
       "duplicate prism.hadamard inverse weight: token_embd.weight"},
      {"unverified architecture", [](lm_gguf_context* g) { lm_gguf_set_val_str(g, "general.architecture", "qwen2"); },
       "prism.hadamard: arch 'qwen2' is not verified to apply the activation transform to all folded weights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors in the keys carry this second prefix after the marker, which shows that they were
    // raised while reading the hyperparameters.
    std::string expected = c.error.empty() ? "" : "error loading model hyperparameters: " + c.error;
    EXPECT_EQ(loadError(c.edit, /*vocabOnly=*/true), expected);
  }
  // Two bad layer numbers, one empty and one a letter, then a bias, a norm and the embedding
  // table, none of which is accepted as a folded product. Each is the only name in the list, so
  // the error must be about it.
  for (const char* name : {"blk..attn_q.weight", "blk.x.attn_q.weight", "blk.3.attn_q.bias", "blk.3.attn_norm.weight",
                           "token_embd.weight"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(loadError([name](lm_gguf_context* g) { setStrings(g, "prism.hadamard.weight_names", {name}); }, true),
              "error loading model hyperparameters: prism.hadamard: weight '" + std::string(name) +
                  "' is not on a verified Hadamard-aware matmul path");
  }
}

// Errors that only the tensors can show: a vocabulary-only load does not look at them.
TEST(Hadamard, TensorStageErrors) {
  struct Case {
    const char* name;
    std::function<void(lm_gguf_context*)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"missing tensor",
       [](lm_gguf_context* g) { setStrings(g, "prism.hadamard.weight_names", {"blk.5.attn_q.weight"}); },
       "prism.hadamard weight not found: blk.5.attn_q.weight"},
      {"no sign vector for a width",
       [](lm_gguf_context* g) {
         // The width 128 is valid for block 64 and passes the key checks, but this weight takes
         // inputs of width 256, for which no vector is listed.
         setStrings(g, "prism.hadamard.weight_names", {"blk.0.ffn_down.weight"});
         setInts(g, "prism.hadamard.sign_widths", {128});
         setInts(g, "prism.hadamard.sign_values", ones(128));
       },
       "prism.hadamard has no sign vector for width 256 (blk.0.ffn_down.weight)"},
      {"block larger than the input",
       [](lm_gguf_context* g) {
         // Identity mode leaves sign vectors out of it, so the block size is measured against the
         // input width alone: 256 does not go into 128.
         lm_gguf_set_val_u32(g, "prism.hadamard.block_size", 256);
         lm_gguf_set_val_str(g, "prism.hadamard.sign_mode", "identity");
         setStrings(g, "prism.hadamard.weight_names", {"blk.0.attn_q.weight"});
       },
       "prism.hadamard block size 256 does not divide input dimension 128 for blk.0.attn_q.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same edit is loaded twice. Passing here and failing below proves that the error comes
    // from the tensors and not from the keys.
    EXPECT_EQ(loadError(c.edit, /*vocabOnly=*/true), "");
    EXPECT_EQ(loadError(c.edit, /*vocabOnly=*/false), c.error);
  }
}

// The folded file stores W·Rᵀ (and R·e for the latent table); the engine's
// transforms give back the products of the plain weights.
TEST(Hadamard, FoldedModelComputesTheLogitsOfItsUnfoldedTwin) {
  ConvertOptions plain;
  plain.weightType = WeightType::F32;
  // The plain model's logits are computed once and serve all the cases.
  const std::vector<float> reference = logitsOf(prismModel(plain));
  struct Case {
    const char* name;
    ConvertOptions options;
  };
  // The cases vary block size, signs and latent embeddings. With block 1 the rotation is a single
  // 1, which leaves the signs as the only thing to undo.
  const Case cases[] = {
      {"block 64, explicit signs, latent embeddings", folded(WeightType::F32, 64, true, true)},
      {"block 128, identity", folded(WeightType::F32, 128, false, false)},
      {"block 1", folded(WeightType::F32, 1, true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> got = logitsOf(prismModel(c.options));
    // Must stop the test on a mismatch, since the loop below indexes both vectors by one size.
    ASSERT_EQ(got.size(), reference.size());
    double maxDiff = 0, maxAbs = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      maxDiff = std::max(maxDiff, static_cast<double>(std::fabs(got[i] - reference[i])));
      maxAbs = std::max(maxAbs, static_cast<double>(std::fabs(reference[i])));
    }
    // The rotations add float rounding, so the results are close but not identical. The limit
    // grows with the largest reference logit and has a floor: 0.02 when that is 20, but 0.001 when
    // it is 0.5.
    EXPECT_LT(maxDiff, 1e-3 * std::max(1.0, maxAbs));
  }
}

// Q4_0 weights sit in the CPU back end's repacked buffer on AVX2 builds; the
// transforms of such weights still get plain buffers of their own.
TEST(Hadamard, QuantisedWeightsRunFolded) {
  for (WeightType type : {WeightType::PQ2_0, WeightType::PTQ1_0, WeightType::Q4_0}) {
    // Quantising changes the numbers, so there is no comparison with the plain model; the run only
    // has to finish with finite logits.
    const std::vector<float> logits = logitsOf(prismModel(folded(type, 64, true, true)));
    for (float v : logits) ASSERT_TRUE(std::isfinite(v));
  }
}

// Query, key and value read the same normalised input with one block size: one
// rotated activation feeds all three; the latent lookup goes through the inverse.
TEST(Hadamard, GraphSharesOneRotatedActivationPerInput) {
  ModelPtr model = load(prismModel(folded(WeightType::F32, 64, true, true)), false);
  ASSERT_TRUE(model);
  ContextPtr ctx = newContext(model.get());
  ASSERT_TRUE(ctx);
  // Builds the graph for 4 tokens, 1 sequence and 4 outputs without computing it. The graph
  // belongs to the context, which must stay alive while the nodes are read.
  lm_ggml_cgraph* gf = llama_graph_reserve(ctx.get(), 4, 1, 4);
  ASSERT_NE(gf, nullptr);
  // For each left operand of an ordinary product, by name, the activation it multiplies. Products
  // that are not of weights land here too and are simply not looked up.
  std::map<std::string, const lm_ggml_tensor*> inputOf;
  int rotations = 0;
  bool latentInverted = false;
  for (int i = 0; i < lm_ggml_graph_n_nodes(gf); ++i) {
    const lm_ggml_tensor* node = lm_ggml_graph_node(gf, i);
    if (isRotation(node)) {
      ++rotations;
      // A rotation directly on looked-up rows is the inverse applied to the latent embeddings.
      if (throughViews(node->src[1])->op == LM_GGML_OP_GET_ROWS) latentInverted = true;
    }
    if (node->op == LM_GGML_OP_MUL_MAT && !isRotation(node)) inputOf[node->src[0]->name] = throughViews(node->src[1]);
  }
  for (int layer = 0; layer < 2; ++layer) {
    const std::string p = "blk." + std::to_string(layer) + ".";
    SCOPED_TRACE(p);
    // Stops the test if the weight is missing: the lookup in the next line would insert a null
    // pointer, and isRotation would read through it.
    ASSERT_TRUE(inputOf.count(p + "attn_q.weight"));
    EXPECT_TRUE(isRotation(inputOf[p + "attn_q.weight"]));
    // Equal pointers mean one shared node, not merely two rotations of equal content.
    EXPECT_EQ(inputOf[p + "attn_q.weight"], inputOf[p + "attn_k.weight"]);
    EXPECT_EQ(inputOf[p + "attn_q.weight"], inputOf[p + "attn_v.weight"]);
    EXPECT_EQ(inputOf[p + "ffn_gate.weight"], inputOf[p + "ffn_up.weight"]);
    // The feed-forward part reads a different activation, so sharing must not go beyond a single
    // input.
    EXPECT_NE(inputOf[p + "attn_q.weight"], inputOf[p + "ffn_up.weight"]);
  }
  // per layer: qkv, attention output, gate/up, down; then the output head and the lookup
  EXPECT_EQ(rotations, 2 * 4 + 1 + 1);
  EXPECT_TRUE(latentInverted);
}

// The check on graphs built by hand: an architecture whose graph skipped the builders.
class HadamardGraphCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroed parameters make the context allocate its own memory and give each tensor real data,
    // which the reordering test writes to and computes with.
    lm_ggml_init_params p{};
    p.mem_size = 8 * 1024 * 1024;
    _ctx = lm_ggml_init(p);
    // Takes inputs of width 8, which is two blocks of the 4 by 4 rotation below. The contents are
    // left unset, as the check reads the shape of the graph and not its numbers.
    _w = lm_ggml_new_tensor_2d(_ctx, LM_GGML_TYPE_F32, 8, 4);
    lm_ggml_set_name(_w, "blk.0.attn_q.weight");
    _table = lm_ggml_new_tensor_2d(_ctx, LM_GGML_TYPE_F32, 8, 16);
    lm_ggml_set_name(_table, "token_embd.weight");
    _rotation = lm_ggml_new_tensor_2d(_ctx, LM_GGML_TYPE_F32, 4, 4);
    // The name starts with the prefix that marks a rotation matrix.
    lm_ggml_set_name(_rotation, "prism.hadamard.4");
    _x = lm_ggml_new_tensor_2d(_ctx, LM_GGML_TYPE_F32, 8, 2);
    _ids = lm_ggml_new_tensor_1d(_ctx, LM_GGML_TYPE_I32, 2);
    // Both maps are keyed by tensor pointer: the first for weights that need a rotated input, the
    // second for tables whose rows need the inverse.
    _transforms[_w].rotation = _rotation;
    _inverse[_table].rotation = _rotation;
  }
  // Frees the tensors and the graphs along with the context that holds them.
  void TearDown() override { lm_ggml_free(_ctx); }

  // Builds the graph of everything out depends on and verifies it without computing. Returns ""
  // when it passes, otherwise the text of the exception.
  std::string check(lm_ggml_tensor* out) {
    lm_ggml_cgraph* gf = lm_ggml_new_graph(_ctx);
    lm_ggml_build_forward_expand(gf, out);
    try {
      llama_verify_hadamard_graph(gf, _transforms, _inverse);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  lm_ggml_context* _ctx = nullptr;
  lm_ggml_tensor *_w = nullptr, *_table = nullptr, *_rotation = nullptr, *_x = nullptr, *_ids = nullptr;
  llama_hadamard_transforms _transforms, _inverse;
  // Remembers the rotated form of each input, so it has to be the same object across calls for the
  // sharing to happen.
  llama_hadamard_rotated _rotated;
};

TEST_F(HadamardGraphCheck, RoutedGraphPasses) {
  lm_ggml_tensor* y = llama_hadamard_rotate_activation(_ctx, _x, _transforms[_w], _rotated);
  EXPECT_EQ(llama_hadamard_rotate_activation(_ctx, _x, _transforms[_w], _rotated), y);  // remembered per input
  // The inverse has to be applied to the lookup itself, before anything else reads the rows.
  lm_ggml_tensor* rows = llama_hadamard_inverse_rows(_ctx, lm_ggml_get_rows(_ctx, _table, _ids), _inverse[_table]);
  // One graph holds both routes: the folded weight reads a rotated activation in one product and
  // inverted table rows in the other. Each product is 4 by 2, so they can be added.
  EXPECT_EQ(check(lm_ggml_add(_ctx, lm_ggml_mul_mat(_ctx, _w, y), lm_ggml_mul_mat(_ctx, _w, rows))), "");
}

TEST_F(HadamardGraphCheck, PlainProductOfAFoldedWeightFails) {
  // The weight reads the raw input with no rotation between them, and the error has to name that
  // weight.
  EXPECT_EQ(check(lm_ggml_mul_mat(_ctx, _w, _x)),
            "Hadamard-folded weight 'blk.0.attn_q.weight' is consumed without its activation transform; this graph's "
            "matmul path does not support prism.hadamard folding");
}

TEST_F(HadamardGraphCheck, LatentLookupWithoutTheInverseFailsAndNamesItsConsumers) {
  lm_ggml_tensor* rows = lm_ggml_get_rows(_ctx, _table, _ids);
  // Named so that the log lines can be matched by the names of the lookup and its reader.
  lm_ggml_set_name(rows, "inp_rows");
  // Adding the rows to themselves makes one node read the lookup twice, so the log has to list
  // both src0 and src1.
  lm_ggml_tensor* sum = lm_ggml_add(_ctx, rows, rows);
  lm_ggml_set_name(sum, "sum");
  // Must exist before the check runs, because the consumers are only logged and are not part of
  // the exception's text.
  LogCapture log;
  EXPECT_EQ(check(sum), "Hadamard-latent table 'token_embd.weight' is read without the inverse transform");
  const std::string text = log.text();
  EXPECT_NE(
      text.find("llama_verify_hadamard_graph: latent lookup 'inp_rows' consumed by op=ADD name='sum' src0 hint=0"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("consumed by op=ADD name='sum' src1 hint=0"), std::string::npos) << text;
}

// Gated-delta-net output projections: value heads of key group g, index r move from
// g + k·r to r + (v/k)·g, so with 4 value heads and 2 key heads 0,1,2,3 → 0,2,1,3.
TEST_F(HadamardGraphCheck, GroupedValueHeadsAreReordered) {
  lm_ggml_tensor* one = lm_ggml_new_tensor_2d(_ctx, LM_GGML_TYPE_F32, 1, 1);
  // With a rotation that changes nothing, the output shows the reordering alone.
  static_cast<float*>(one->data)[0] = 1.0f;  // the 1x1 rotation: identity
  lm_ggml_tensor* heads = lm_ggml_new_tensor_1d(_ctx, LM_GGML_TYPE_F32, 4);
  // Each head holds its own index, so the output reads directly as the order of the heads.
  for (int i = 0; i < 4; ++i) static_cast<float*>(heads->data)[i] = static_cast<float>(i);
  llama_hadamard_transform t;
  t.rotation = one;
  // One value per head, 2 key heads and 2 value heads for each make up the width of 4. Head 1 has
  // g = 1 and r = 0 and moves to 0 + 2·1 = 2; head 2 has g = 0 and r = 1 and moves to 1.
  t.gdn_head_dim = 1;
  t.gdn_k_heads = 2;
  t.gdn_v_per_k = 2;
  lm_ggml_tensor* y = llama_hadamard_rotate_activation(_ctx, heads, t, _rotated);
  lm_ggml_cgraph* gf = lm_ggml_new_graph(_ctx);
  lm_ggml_build_forward_expand(gf, y);
  // The compute function is taken by name from the loaded CPU back end and run on one thread. It
  // must succeed before the output is read, as y holds no result until then.
  ASSERT_EQ(corvelle::llama_cpu::loadedCpuFunction<decltype(&lm_ggml_graph_compute_with_ctx)>(
                "lm_ggml_graph_compute_with_ctx")(_ctx, gf, 1),
            LM_GGML_STATUS_SUCCESS);
  const auto* out = static_cast<const float*>(y->data);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0, 2, 1, 3}));
}
