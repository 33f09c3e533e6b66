// Crafted GGUF files against the header check that runs before any engine opens a model:
// counts too large or negative, lengths and offsets past the end, impossible shapes, lists
// of the wrong kind. Each is refused with a reason, and the facade's load says "This model
// file is damaged or not supported" instead of the engine aborting the process.

#include "local_inference/model_file_check.h"
#include "common/await_result.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "local_inference/runtimes/tamsel_runtime.h"
#include "platform/preferences.h"
#include "shared/gguf_check.h"
#include "tiny_model_facade.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvelle::app;
namespace gc = corvelle::gguf_check;

namespace {

// GGUF value types.
enum : uint32_t { U32 = 4, I32 = 5, F32 = 6, STRING = 8, ARRAY = 9 };

// Byte string built up in GGUF's order, low byte first. Each call appends and returns the same
// object, so a whole value can be written as one chain and then read out through b.
struct Bytes {
  std::string b;
  Bytes& u32(uint32_t v) {
    // Shifting rather than copying memory keeps the output little-endian on any host: 512 becomes
    // 00 02 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
    return *this;
  }
  Bytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
    return *this;
  }
  // A GGUF string is a 64-bit length followed by the bytes, with no terminator, so "<s>" takes 8 +
  // 3 = 11 bytes.
  Bytes& str(const std::string& s) {
    u64(s.size());
    b += s;
    return *this;
  }
};

// One key of the header. Nothing ties the payload to the type, which lets a case pair a type with
// a length or content that does not fit it.
struct Field {
  std::string key;
  uint32_t type;
  std::string payload;  // the encoded value after its type
};

Field u32(const std::string& key, uint32_t v) { return {key, U32, Bytes().u32(v).b}; }
// The cast keeps the two's complement bits, so -1 is stored as four ff bytes under the signed
// type.
Field i32(const std::string& key, int32_t v) { return {key, I32, Bytes().u32(uint32_t(v)).b}; }
Field text(const std::string& key, const std::string& v) { return {key, STRING, Bytes().str(v).b}; }
// An array payload is the element type, a 64-bit count, then the elements. Values are written as
// raw 32-bit patterns, so a float list needs the bits of each float: 0x40800000 stands for 4.0.
Field list(const std::string& key, uint32_t type, const std::vector<uint32_t>& values) {
  Bytes p;
  p.u32(type).u64(values.size());
  for (uint32_t v : values) p.u32(v);
  return {key, ARRAY, p.b};
}
Field strings(const std::string& key, const std::vector<std::string>& values) {
  Bytes p;
  p.u32(STRING).u64(values.size());
  for (const auto& v : values) p.str(v);
  return {key, ARRAY, p.b};
}

// One entry of the tensor table. The shape also decides how many data bytes encode() reserves,
// unless it is very large.
struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;
  std::optional<uint64_t> offset;  // else the next aligned place
  uint32_t dimCount = 0;           // else dims.size()
};

// A llama-architecture file of `layers` layers, F32 tensors, a three-token vocabulary;
// each case changes one thing.
struct Crafted {
  uint32_t version = 3;
  std::string magic = "GGUF";
  // When set, these are written in place of the real counts while the entries themselves stay as
  // they are, so the header can claim more than it holds.
  std::optional<uint64_t> tensorCount, kvCount;
  std::vector<Field> fields;
  std::vector<Tensor> tensors;
  uint64_t padTo = 0;  // zero bytes after the data, up to this size
  // Applied after padTo, so a cut wins over the padding. Zero means no cut.
  size_t cutAt = 0;    // the file ends here when set

  // The layer count feeds both the block count key and the per-layer tensors, so a default object
  // agrees with itself. Passing 0 leaves only the two tensors that belong to no layer.
  explicit Crafted(int layers = 1) {
    // The tokenizer lists must stay the same length, here three tokens, three scores and three
    // types. Width 64 over 4 heads gives 16 per head.
    fields = {text("general.architecture", "llama"),
              u32("llama.block_count", uint32_t(layers)),
              u32("llama.context_length", 512),
              u32("llama.embedding_length", 64),
              u32("llama.feed_forward_length", 128),
              u32("llama.attention.head_count", 4),
              u32("llama.attention.head_count_kv", 2),
              text("tokenizer.ggml.model", "llama"),
              strings("tokenizer.ggml.tokens", {"<unk>", "<s>", "</s>"}),
              {"tokenizer.ggml.scores", ARRAY, Bytes().u32(F32).u64(3).u32(0).u32(0).u32(0).b},
              list("tokenizer.ggml.token_type", I32, {2, 3, 3})};
    tensors = {{"token_embd.weight", {64, 3}}, {"output_norm.weight", {64}}};
    for (int i = 0; i < layers; ++i) {
      const std::string p = "blk." + std::to_string(i) + ".";
      tensors.push_back({p + "attn_q.weight", {64, 64}});
      tensors.push_back({p + "ffn_up.weight", {64, 128}});
    }
  }
  // The pointer goes into the vector and is good only until a field is added. Null means the key
  // is absent.
  Field* field(const std::string& key) {
    for (auto& f : fields)
      if (f.key == key) return &f;
    return nullptr;
  }
  // Replaces in place when the key exists, so a changed case still has each key once. To get a
  // duplicate key, a case must push onto fields directly.
  void set(Field f) {
    if (Field* old = field(f.key)) {
      *old = std::move(f);
    } else {
      fields.push_back(std::move(f));
    }
  }

  // Writes magic, version, the two counts, the keys, the tensor table, padding up to the data
  // section, then zeros for the data. Size changes come last because they work on the finished
  // bytes.
  std::string encode() const {
    Bytes out;
    out.b = magic;
    out.u32(version).u64(tensorCount.value_or(tensors.size())).u64(kvCount.value_or(fields.size()));
    for (const auto& f : fields) {
      out.str(f.key).u32(f.type);
      out.b += f.payload;
    }
    // Offsets in the tensor table count from the start of the data section, not of the file. For
    // the default object they are 0, 768, 1024 and 17408, and the data comes to 50176 bytes.
    uint64_t next = 0;
    uint64_t dataBytes = 0;
    for (const auto& t : tensors) {
      out.str(t.name).u32(t.dimCount ? t.dimCount : uint32_t(t.dims.size()));
      uint64_t elements = 1;
      for (uint64_t d : t.dims) {
        out.u64(d);
        elements *= d;
      }
      out.u32(0);  // F32
      const uint64_t bytes = elements * 4;
      out.u64(t.offset.value_or(next));
      // Tensors of 16 MiB or more are described in the header but get no data, so a case can claim
      // gigabytes while the file on disk stays small. The next tensor then takes the same offset.
      if (bytes < (1u << 24)) {
        // Rounds up to 32 bytes so that the following default offset is aligned. This advances
        // even when the tensor has an explicit offset of its own.
        next += (bytes + 31) / 32 * 32;
        dataBytes = next;
      }
    }
    // The data section has to begin on a 32-byte boundary, GGUF's default alignment; no key here
    // sets another. This must come before the data is added, or the offsets would point at the
    // wrong bytes.
    out.b.resize((out.b.size() + 31) / 32 * 32, '\0');
    out.b.resize(out.b.size() + dataBytes, '\0');
    if (padTo > out.b.size()) out.b.resize(padTo, '\0');
    if (cutAt) out.b.resize(cutAt);
    return out.b;
  }
};

// The file is closed, and so flushed, when f goes out of scope, which means the bytes are on disk
// before the caller opens the path. The suffix is the same for content that is not GGUF.
QString writeFile(const QTemporaryDir& dir, const std::string& name, const std::string& bytes) {
  const QString path = dir.filePath(QString::fromStdString(name) + QStringLiteral(".gguf"));
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes.data(), qint64(bytes.size()));
  return path;
}

// The change is applied to a default one-layer object, and expected is the problem that change
// alone should raise.
struct Case {
  const char* name;
  std::function<void(Crafted&)> change;
  gc::Problem expected;
};

}  // namespace

TEST(ModelFileCheck, SoundFilesPass) {
  QTemporaryDir dir;
  EXPECT_TRUE(gc::checkFile(writeFile(dir, "base", Crafted().encode()).toStdString()).ok());
  EXPECT_TRUE(gc::checkFile(writeFile(dir, "three", Crafted(3).encode()).toStdString()).ok());
  // The first file of a split model holds only its own layers.
  Crafted split;
  // Three layers are declared but only layer 0 has tensors. Without the split count below, this is
  // the "more layers than tensors" case, which is refused.
  split.set(u32("llama.block_count", 3));
  // The explicit length of 2 is needed because the value contains a zero byte, which would end the
  // string early. Low byte first, it reads as 2.
  split.set({"split.count", 2, std::string("\x02\x00", 2)});  // a 16-bit count
  EXPECT_TRUE(gc::checkFile(writeFile(dir, "split", split.encode()).toStdString()).ok());
  // The real models the engine tests load.
  const gc::Result tiny = gc::checkFile(corvelle::test::tinyGgufPath());
  EXPECT_TRUE(tiny.ok()) << gc::describe(tiny);
  const QString chat = corvelle::test::tinyChatModel(QStringLiteral("corvelle-tiny-chat.gguf"));
  EXPECT_EQ(modelFileRefusal(chat), std::nullopt);
  // Not GGUF at all: left to the runtime of its own format.
  const QString other = writeFile(dir, "other", std::string(64, 'x'));
  // No refusal here does not mean the file was accepted as GGUF; it only means this check has
  // nothing to say about it.
  EXPECT_EQ(modelFileRefusal(other), std::nullopt);
}

TEST(ModelFileCheck, CraftedFilesAreRefusedWithTheirReason) {
  using P = gc::Problem;
  // Large enough to wrap a careless size sum: 2^62 elements of 4 bytes come to 2^64, which is 0 in
  // 64 bits and would seem to fit in any file.
  const uint64_t huge = uint64_t(1) << 62;
  const std::vector<Case> cases = {
      {"block count too large", [](Crafted& c) { c.set(u32("llama.block_count", 100000)); }, P::OutOfRange},
      {"block count zero", [](Crafted& c) { c.set(u32("llama.block_count", 0)); }, P::OutOfRange},
      {"block count negative", [](Crafted& c) { c.set(i32("llama.block_count", -1)); }, P::OutOfRange},
      {"more layers than tensors", [](Crafted& c) { c.set(u32("llama.block_count", 3)); }, P::Layers},
      {"expert count too large", [](Crafted& c) { c.set(u32("llama.expert_count", 100000)); }, P::OutOfRange},
      {"more experts used than there are",
       [](Crafted& c) {
         // Both counts are small enough on their own; it is using 4 of 2 experts that cannot be.
         c.set(u32("llama.expert_count", 2));
         c.set(u32("llama.expert_used_count", 4));
       },
       P::Mismatch},
      {"experts used without experts", [](Crafted& c) { c.set(u32("llama.expert_used_count", 2)); }, P::Mismatch},
      {"zero heads", [](Crafted& c) { c.set(u32("llama.attention.head_count", 0)); }, P::OutOfRange},
      {"zero key-value heads", [](Crafted& c) { c.set(u32("llama.attention.head_count_kv", 0)); }, P::OutOfRange},
      {"heads as a list of floats", [](Crafted& c) { c.set(list("llama.attention.head_count", F32, {0x40800000u})); },
       P::BadType},
      {"heads listed for more layers",
       [](Crafted& c) {
         // Two entries for a model of one layer, although each entry is a good head count.
         c.set(list("llama.attention.head_count", U32, {4, 4}));
       },
       P::Mismatch},
      {"more heads than embedding", [](Crafted& c) { c.set(u32("llama.attention.head_count", 128)); }, P::Mismatch},
      {"zero embedding", [](Crafted& c) { c.set(u32("llama.embedding_length", 0)); }, P::OutOfRange},
      {"block count as text", [](Crafted& c) { c.set(text("llama.block_count", "1")); }, P::BadType},
      {"tensor count too large", [](Crafted& c) { c.tensorCount = uint64_t(1) << 40; }, P::OutOfRange},
      {"key count negative", [](Crafted& c) { c.kvCount = ~uint64_t(0); }, P::OutOfRange},
      {"huge string",
       [huge](Crafted& c) {
         // Claims 2^62 bytes and supplies one.
         c.set({"general.name", STRING, Bytes().u64(huge).b + "x"});
       },
       P::TooLong},
      {"huge list",
       [huge](Crafted& c) {
         c.set({"llama.rope.x", ARRAY, Bytes().u32(U32).u64(huge).b});
       },
       P::TooLong},
      {"huge list of strings",
       [huge](Crafted& c) {
         c.set({"tokenizer.ggml.merges", ARRAY, Bytes().u32(STRING).u64(huge).b});
       },
       P::TooLong},
      {"list of lists",
       [](Crafted& c) {
         // The list is empty, so its length cannot be the cause: the element type alone has to be
         // refused.
         c.set({"llama.nested", ARRAY, Bytes().u32(ARRAY).u64(0).b});
       },
       P::BadType},
      {"unknown value type",
       [](Crafted& c) {
         // The size of an unknown type cannot be worked out, so a reader could not find where the
         // next key starts.
         c.set({"llama.odd", 99, Bytes().u32(0).b});
       },
       P::BadType},
      {"dimension of 2^33",
       [](Crafted& c) {
         // Cut down to 32 bits this dimension would be 0, so it also catches a reader that narrows
         // it.
         c.tensors[0].dims = {uint64_t(1) << 33, 3};
       },
       P::TensorShape},
      {"zero dimension", [](Crafted& c) { c.tensors[1].dims = {0}; }, P::TensorShape},
      {"five dimensions",
       [](Crafted& c) {
         // The product is still 64, the size the tensor had before, so only the number of
         // dimensions is wrong.
         c.tensors[1].dims = {1, 1, 1, 1, 64};
       },
       P::TensorShape},
      {"offset past the end", [](Crafted& c) { c.tensors.back().offset = uint64_t(1) << 40; }, P::TensorData},
      {"offset not aligned", [](Crafted& c) { c.tensors.back().offset = 3; }, P::TensorData},
      {"data longer than the file",
       [](Crafted& c) {
         // 2^20 by 2^10 floats are 4 GiB. Each dimension is acceptable, and encode() adds no data
         // for a tensor this size, so the range runs past the end of the file.
         c.tensors[0].dims = {1u << 20, 1u << 10};
       },
       P::TensorData},
      {"scores shorter than tokens",
       [](Crafted& c) {
         // One score for three tokens. An engine that indexes scores by token would read past the
         // list.
         c.set({"tokenizer.ggml.scores", ARRAY, Bytes().u32(F32).u64(1).u32(0).b});
       },
       P::Mismatch},
      {"key twice", [](Crafted& c) { c.fields.push_back(u32("llama.block_count", 1)); }, P::Duplicate},
      {"tensor twice", [](Crafted& c) { c.tensors.push_back(c.tensors[0]); }, P::Duplicate},
      {"version 1", [](Crafted& c) { c.version = 1; }, P::Version},
      {"cut inside the header", [](Crafted& c) { c.cutAt = 100; }, P::Truncated},
      {"no magic", [](Crafted& c) { c.magic = "GGUG"; }, P::NotGguf},
  };
  QTemporaryDir dir;
  int n = 0;
  for (const Case& test : cases) {
    // A new object for each case, so that one change never carries over into the next.
    Crafted crafted;
    test.change(crafted);
    // Files are numbered rather than named after the case, since case names contain spaces and
    // characters such as ^.
    const QString path = writeFile(dir, "case" + std::to_string(n++), crafted.encode());
    const gc::Result r = gc::checkFile(path.toStdString());
    EXPECT_EQ(int(r.problem), int(test.expected)) << test.name << ": " << gc::describe(r);
    // A file without the magic is left to other runtimes, so modelFileRefusal gives no message for
    // it, as the sound-files test shows.
    if (test.expected != P::NotGguf) {
      const auto refusal = modelFileRefusal(path);
      // Has to be an assertion that stops the test, because the next line dereferences the
      // optional.
      ASSERT_TRUE(refusal.has_value()) << test.name;
      EXPECT_TRUE(refusal->startsWith(QStringLiteral("This model file is damaged or not supported: "))) << test.name;
    }
  }
}

// The facade and the runtime refuse the file the engine would abort on; the process lives on
// and the next sound file loads.
TEST(ModelFileCheck, TheLoadPathsRefuseADamagedFile) {
  corvelle::platform::Preferences::setPrefix(QStringLiteral("ollama."));
  // The facade is a single shared instance, so state from earlier tests has to be cleared before
  // the load.
  corvelle::test::resetLocalInference();
  QTemporaryDir dir;
  Crafted crafted;
  crafted.set(u32("llama.block_count", 100000));
  // The crafted data alone is only about 50 KB. The padding leaves the header check as the reason
  // for the refusal, not the size.
  crafted.padTo = 2 * 1048576;  // over the facade's size floor
  const QString path = writeFile(dir, "hundred-thousand-layers", crafted.encode());

  // Stays empty if the load does not throw, so the assertion after the try block also catches a
  // load that wrongly succeeds.
  std::optional<QString> error;
  try {
    corvelle::test::finish(LocalInference::instance().loadModel(path, corvelle::test::tinyModelConfig()), 60000);
  } catch (const InferenceError& e) {
    error = e.message();
  }
  ASSERT_TRUE(error.has_value());
  // The whole text is compared, so the message must name the key and the value found in the file.
  EXPECT_EQ(*error, QStringLiteral("This model file is damaged or not supported: llama.block_count is 100000, which "
                                   "is out of range"));
  EXPECT_FALSE(LocalInference::instance().isModelLoaded());

  // Loading through the runtime directly goes round the facade, so this shows the file is refused
  // on that path too.
  TamselRuntime runtime;
  error.reset();
  try {
    corvelle::test::resultOf(runtime.loadModel(path, RuntimeConfig{512, 2, 0, {}}), 60000);
  } catch (const InferenceError& e) {
    error = e.message();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->startsWith(QStringLiteral("This model file is damaged or not supported")));

  // No try block here: if the earlier refusal had left the facade unusable, the exception would
  // fail the test.
  corvelle::test::finish(
      LocalInference::instance().loadModel(corvelle::test::tinyChatModel(QStringLiteral("corvelle-tiny-chat.gguf")),
                                           corvelle::test::tinyModelConfig()),
      60000);
  EXPECT_TRUE(LocalInference::instance().isModelLoaded());
  // Unload before clearing the registry, so the shared instances are left without a model for the
  // tests that follow.
  corvelle::test::finish(LocalInference::instance().unloadModel());
  RuntimeRegistry::instance().clearForTesting();
}

namespace {

// A complete llama model of zero weights (width 64, four heads over two key-value heads),
// which the engine loads and decodes; each case below changes one header value or shape.
Crafted completeModel() {
  // Starting with no layers avoids the constructor's partial layer tensors; the block count of 0
  // it writes is replaced on the next line.
  Crafted c(0);
  c.set(u32("llama.block_count", 2));
  c.set(u32("llama.attention.head_count", 4));
  c.set(u32("llama.attention.head_count_kv", 2));
  c.set({"llama.attention.layer_norm_rms_epsilon", F32, Bytes().u32(0x3727c5acu).b});  // 1e-5
  // The byte pieces too, so that any text tokenises.
  std::vector<std::string> tokens{"<unk>", "<s>", "</s>"};
  std::vector<uint32_t> types{2, 3, 3};
  for (int b = 0; b < 256; ++b) {
    char piece[8];
    // Gives pieces such as <0x0A>: six characters and the terminator, which fit in the eight
    // bytes.
    std::snprintf(piece, sizeof piece, "<0x%02X>", b);
    tokens.push_back(piece);
    // Must be pushed together with its piece, because the type list has to stay as long as the
    // token list.
    types.push_back(6);
  }
  c.set(strings("tokenizer.ggml.tokens", tokens));
  // One zero score per token, since a score list of another length is refused as a mismatch.
  c.set(list("tokenizer.ggml.scores", F32, std::vector<uint32_t>(tokens.size(), 0)));
  c.set(list("tokenizer.ggml.token_type", I32, types));
  // 3 special tokens and 256 byte pieces make 259, which must also be the second dimension of the
  // embedding and output tensors.
  const uint64_t vocab = tokens.size();
  // Assigning the whole list drops the two tensors from the constructor; appending instead would
  // give duplicate names.
  c.tensors = {{"token_embd.weight", {64, vocab}}, {"output_norm.weight", {64}}, {"output.weight", {64, vocab}}};
  for (int i = 0; i < 2; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    // The shapes follow from the header: 64 / 4 heads is 16 per head, and two key-value heads make
    // 32, the second dimension of attn_k and attn_v. A case that changes the head counts may have
    // to change these too.
    for (const auto& [name, dims] :
         std::vector<std::pair<std::string, std::vector<uint64_t>>>{{"attn_norm.weight", {64}},
                                                                    {"attn_q.weight", {64, 64}},
                                                                    {"attn_k.weight", {64, 32}},
                                                                    {"attn_v.weight", {64, 32}},
                                                                    {"attn_output.weight", {64, 64}},
                                                                    {"ffn_norm.weight", {64}},
                                                                    {"ffn_gate.weight", {64, 128}},
                                                                    {"ffn_up.weight", {64, 128}},
                                                                    {"ffn_down.weight", {128, 64}}})
      c.tensors.push_back({p + name, dims});
  }
  // The tensors take 428800 bytes, so the rest up to 2 MiB is zero padding after the data.
  c.padTo = 2 * 1048576;  // over the facade's size floor
  return c;
}

// Returns null for an unknown name, and callers use the result at once, so the names they pass
// must match those built in completeModel. The pointer is good until a tensor is added.
Tensor* tensorNamed(Crafted& c, const std::string& name) {
  for (auto& t : c.tensors)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

// The child half of the next test: the app's load path and a short reply on the file the
// parent names. A refusal or a load error is a normal end; only an abort kills the child.
TEST(ModelFileCheckChild, LoadsAndReplies) {
  // The variable is set only by the parent test. In an ordinary run of the suite it is empty and
  // the test skips itself.
  const QString path = qEnvironmentVariable("CORVELLE_ENGINE_PROBE_FILE");
  if (path.isEmpty()) GTEST_SKIP() << "run by ModelFileCheck.FilesThatPassTheCheckDoNotAbortTheEngine";
  corvelle::platform::Preferences::setPrefix(QStringLiteral("ollama."));
  corvelle::test::resetLocalInference();
  try {
    corvelle::test::finish(LocalInference::instance().loadModel(path, corvelle::test::tinyModelConfig()), 60000);
    std::fputs("loaded\n", stdout);
    // Flushed at once because an abort during the reply would lose buffered output, and with it
    // the sign that loading had worked.
    std::fflush(stdout);
    // Only completion matters; with zero weights the content of the reply means nothing, so it is
    // not examined.
    const QString reply = corvelle::test::resultOf(LocalInference::instance().complete(QStringLiteral("Hi"), 4), 60000);
    std::fputs("replied\n", stdout);
  } catch (const InferenceError& e) {
    // Printed rather than failed: the parent looks for a crash, and an error the engine reports is
    // an acceptable outcome.
    std::fprintf(stdout, "error: %s\n", e.message().toStdString().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stdout, "error: %s\n", e.what());
  }
  std::fflush(stdout);
  // Reached after an error as well, so the facade is asked to unload whether or not the load
  // succeeded.
  corvelle::test::finish(LocalInference::instance().unloadModel());
}

// Header values the check lets through must never bring the engine down: each file is
// either refused by the check or loaded and answered by the real engine in a child process.
TEST(ModelFileCheck, FilesThatPassTheCheckDoNotAbortTheEngine) {
  const std::vector<std::pair<const char*, std::function<void(Crafted&)>>> cases = {
      {"sound", [](Crafted&) {}},
      {"unknown rope scaling type", [](Crafted& c) { c.set(text("llama.rope.scaling.type", "bogus")); }},
      {"classifier labels as numbers", [](Crafted& c) { c.set(list("llama.classifier.output_labels", U32, {1})); }},
      {"suppressed tokens as texts", [](Crafted& c) { c.set(strings("tokenizer.ggml.suppress_tokens", {"a"})); }},
      {"charsmap of 32-bit numbers",
       [](Crafted& c) {
         // The tokenizer kind is changed along with the charsmap, because that key belongs to the
         // t5 kind and not to the llama one.
         c.set(text("tokenizer.ggml.model", "t5"));
         c.set(list("tokenizer.ggml.precompiled_charsmap", U32, {8, 0, 0}));
       }},
      {"rwkv tokenizer without a newline", [](Crafted& c) { c.set(text("tokenizer.ggml.model", "rwkv")); }},
      {"heads of width one (odd rope)",
       [](Crafted& c) {
         // 64 / 64 gives heads of width 1, and 32 key-value heads of width 1 still make 32, so the
         // tensor shapes remain right and only the odd width is tested.
         c.set(u32("llama.attention.head_count", 64));
         c.set(u32("llama.attention.head_count_kv", 32));
       }},
      {"heads not a multiple of the key-value heads",
       [](Crafted& c) {
         // 4 heads is not a multiple of 3. The key and value tensors become 16 * 3 = 48 wide to
         // match, so that the file is not turned away for its shapes instead.
         c.set(u32("llama.attention.head_count_kv", 3));
         for (int i = 0; i < 2; ++i) {
           tensorNamed(c, "blk." + std::to_string(i) + ".attn_k.weight")->dims = {64, 48};
           tensorNamed(c, "blk." + std::to_string(i) + ".attn_v.weight")->dims = {64, 48};
         }
       }},
  };
  QTemporaryDir dir;
  int n = 0;
  std::vector<std::string> aborted;
  for (const auto& [name, change] : cases) {
    Crafted crafted = completeModel();
    change(crafted);
    const QString path = writeFile(dir, "engine" + std::to_string(n++), crafted.encode());
    const gc::Result check = gc::checkFile(path.toStdString());
    // Refusal is a good outcome for the altered files, but the sound one must pass, or the check
    // would be rejecting models that work.
    if (!check.ok()) {
      EXPECT_STRNE(name, "sound") << gc::describe(check);
      continue;  // refused before the engine sees it
    }
    // The engine runs in a process of its own because an abort cannot be caught; here it would end
    // the whole test run.
    QProcess child;
    // Starts from the parent's environment and adds one variable, so the child keeps the paths and
    // settings it needs to start.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CORVELLE_ENGINE_PROBE_FILE"), path);
    child.setProcessEnvironment(env);
    // Runs this same test program again, limited by the filter to the child test.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ModelFileCheckChild.*")});
    ASSERT_TRUE(child.waitForStarted());
    // The three minutes leave room for the child's own limits of one minute to load and one to
    // reply.
    ASSERT_TRUE(child.waitForFinished(180000)) << name;
    const QByteArray out = child.readAllStandardOutput();
    // The control case: it proves that the child really loads and answers. If the child skipped or
    // stopped early, every other case would end without a crash and seem fine.
    if (std::string(name) == "sound") {
      EXPECT_TRUE(out.contains("replied\n")) << out.toStdString();
    }
    // Only a crash counts. An ordinary exit passes whatever its code, since load errors are
    // allowed.
    if (child.exitStatus() == QProcess::CrashExit) aborted.push_back(name);
  }
  // Names are gathered so that one run reports every file that brought the engine down, not just
  // the first. The text is built only when the expectation fails.
  EXPECT_TRUE(aborted.empty()) << [&] {
    std::string all;
    for (const auto& a : aborted) all += "\n  passed the check, then the engine aborted: " + a;
    return all;
  }();
}
