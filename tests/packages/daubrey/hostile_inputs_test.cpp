// The library against hostile input: model files with impossible shapes, a model file
// cut short after it loaded, generate arguments past every bound, output paths that are
// no ordinary file, and a step delay that must not outlast a cancel.

#include "daubrey.h"
#include "png_writer.h"
#include "tiny_diffusion.h"
#include "weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace hostile_inputs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readBytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string safetensors(const std::string& header, std::size_t dataBytes) {
  std::string out(8, '\0');
  const uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header + std::string(dataBytes, '\0');
}

// The same tensors and data under a new header: `shape` gives each tensor's shape
// (outermost first) and byte count, or false to leave the tensor out.
using Reshape = std::function<bool(const daubrey::TensorInfo&, std::vector<int64_t>* shape, std::size_t* bytes)>;
std::string rewriteSafetensors(const daubrey::WeightsReader& reader, const std::string& original,
                               const Reshape& reshape) {
  std::string header = "{";
  std::string data;
  for (const daubrey::TensorInfo& t : reader.tensors()) {
    std::vector<int64_t> shape;
    for (int i = t.nDims - 1; i >= 0; --i) shape.push_back(t.ne[i]);
    std::size_t bytes = t.bytes;
    if (!reshape(t, &shape, &bytes)) continue;
    if (header.size() > 1) header += ",";
    header += "\"" + t.name + "\":{\"dtype\":\"" + (t.type == LM_GGML_TYPE_F32 ? "F32" : "F16") + "\",\"shape\":[";
    for (std::size_t i = 0; i < shape.size(); ++i) header += (i ? "," : "") + std::to_string(shape[i]);
    header += "],\"data_offsets\":[" + std::to_string(data.size()) + "," + std::to_string(data.size() + bytes) + "]}";
    data += original.substr(t.offset, std::min(bytes, t.bytes));
    data.resize(data.size() + (bytes > t.bytes ? bytes - t.bytes : 0), '\0');
  }
  return safetensors(header + "}", 0) + data;
}

class Hostile : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("daubrey-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    daubrey_set_progress_callback(nullptr, nullptr);
    daubrey_set_step_delay_ms(0);
    daubrey_set_paused(false);
  }
  void TearDown() override {
    daubrey_set_step_delay_ms(0);
    daubrey_free_model();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string tinyModel(const std::string& name) {
    const std::string path = (dir / name).string();
    std::string error;
    corvelle::test::TinyDiffusionOptions options;
    if (!corvelle::test::writeTinyDiffusionModel(path, options, &error)) ADD_FAILURE() << error;
    return path;
  }
  int32_t generate(const fs::path& out, int width = 64, int height = 64, int steps = 1, float cfg = 1.0f,
                   const char* prompt = "a cat") {
    return daubrey_generate(prompt, nullptr, width, height, steps, cfg, 1, "euler", nullptr, nullptr, 0.0f,
                            out.string().c_str(), nullptr);
  }
  fs::path dir;
};

// A dimension beyond what a signed count holds, hidden behind a zero that keeps the
// element count (and so the byte range) at nothing.
TEST_F(Hostile, ShapesThatWrapOrExceedTheDimensionCapAreRefused) {
  const std::vector<std::string> shapes = {
      "[0,18446744073709551615]",
      "[9223372036854775808,0]",
      "[0,2199023255553]",  // 2^41 + 1
      "[0,0,0,9223372036854775807]",
      "[0,1099511627776,1099511627776]",  // each at the cap, their product past 2^63
  };
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape);
    const std::string header = R"({"w":{"dtype":"F32","shape":)" + shape + R"(,"data_offsets":[0,0]}})";
    std::string error;
    writeBytes(dir / "s.safetensors", safetensors(header, 8));
    EXPECT_FALSE(daubrey::WeightsReader::open((dir / "s.safetensors").string(), &error));
    EXPECT_FALSE(error.empty());
  }
  // A tensor with a zero dimension and sane others still reads.
  writeBytes(dir / "z.safetensors", safetensors(R"({"w":{"dtype":"F32","shape":[0,4],"data_offsets":[0,0]}})", 8));
  const auto reader = daubrey::WeightsReader::open((dir / "z.safetensors").string());
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->find("w")->elements(), 0);
}

// The weights are read in when the model loads: a file cut short or replaced afterwards
// cannot fault a later generation.
TEST_F(Hostile, AModelFileCutShortAfterLoadingDoesNotFaultAGeneration) {
  const std::string model = tinyModel("cut.safetensors");
  ASSERT_TRUE(daubrey_load_model(model.c_str(), nullptr, 1, false));
  ASSERT_EQ(::truncate(model.c_str(), 16), 0);
  EXPECT_EQ(generate(dir / "after-cut.png"), 0);
  EXPECT_EQ(readBytes(dir / "after-cut.png").substr(1, 3), "PNG");
}

// A file cut short between reading its header and reading its tensors (as when it shrinks
// while it loads): the tensors it no longer holds fail to read, with no signal. A mapped
// file raised SIGBUS here.
TEST_F(Hostile, AModelFileThatShrinksWhileItLoadsFailsToReadNotWithASignal) {
  for (const auto format : {corvelle::test::TinyDiffusionOptions::Format::Safetensors,
                            corvelle::test::TinyDiffusionOptions::Format::Gguf}) {
    SCOPED_TRACE(format == corvelle::test::TinyDiffusionOptions::Format::Gguf ? "gguf" : "safetensors");
    corvelle::test::TinyDiffusionOptions options;
    options.format = format;
    const fs::path path = dir / "shrinking.bin";
    std::string error;
    ASSERT_TRUE(corvelle::test::writeTinyDiffusionModel(path.string(), options, &error)) << error;
    const auto reader = daubrey::WeightsReader::open(path.string(), &error);
    ASSERT_TRUE(reader) << error;
    const std::size_t size = fs::file_size(path);
    const std::size_t cut = size / 2;
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    int whole = 0;
    int lost = 0;
    for (const daubrey::TensorInfo& t : reader->tensors()) {
      const bool fits = t.offset + t.bytes <= cut;
      EXPECT_EQ(reader->readFloats(t.name).has_value(), fits) << t.name;
      (fits ? whole : lost)++;
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(lost, 0);
  }

  // The whole load against a file cut from another thread at some point of it: it loads or
  // fails, and the process lives on.
  const std::string model = tinyModel("cut-while-loading.safetensors");
  const std::string bytes = readBytes(model);
  for (int round = 0; round < 12; ++round) {
    writeBytes(model, bytes);
    std::thread cutter([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 250));
      ASSERT_EQ(::truncate(model.c_str(), static_cast<off_t>(bytes.size() / 3)), 0);
    });
    const bool loaded = daubrey_load_model(model.c_str(), nullptr, 1, false);
    cutter.join();
    EXPECT_EQ(loaded, daubrey_is_loaded());
  }
}

TEST_F(Hostile, MergeListsThatAreNoMergeListsFailTheLoad) {
  const std::string model = tinyModel("m.safetensors");
  const std::vector<std::pair<const char*, std::string>> merges = {
      {"binary", std::string("\x00\xff\x01 \x02\n\xfe", 7) + std::string(4096, '\0')},
      {"a line without a space", "#version: 0.2\na b\nab\n"},
      {"a line with two spaces", "a b c\n"},
  };
  for (const auto& [name, text] : merges) {
    SCOPED_TRACE(name);
    writeBytes(dir / "merges.txt", text);
    EXPECT_FALSE(daubrey_load_model(model.c_str(), nullptr, 1, false));
    EXPECT_FALSE(daubrey_is_loaded());
  }
}

TEST_F(Hostile, GenerateArgumentsPastEveryBoundFailWithoutAFile) {
  const std::string model = tinyModel("g.safetensors");
  ASSERT_TRUE(daubrey_load_model(model.c_str(), nullptr, 1, false));
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int width, height, steps;
    float cfg;
  };
  const std::vector<Case> cases = {
      {"zero width", 0, 64, 1, 1.0f},
      {"negative height", 64, -64, 1, 1.0f},
      {"not a multiple of 64", 96, 64, 1, 1.0f},
      {"past the side cap", 2112, 64, 1, 1.0f},
      {"largest int", kMax, kMax, 1, 1.0f},
      {"no steps", 64, 64, 0, 1.0f},
      {"negative steps", 64, 64, -5, 1.0f},
      {"past the step cap", 64, 64, 151, 1.0f},
      {"NaN guidance", 64, 64, 1, std::nanf("")},
      {"infinite guidance", 64, 64, 1, kInf},
      {"negative infinite guidance", 64, 64, 1, -kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "bound.png";
    EXPECT_EQ(generate(out, c.width, c.height, c.steps, c.cfg), 1);
    EXPECT_FALSE(fs::exists(out));
  }
  // An empty prompt and one of ten megabytes are both prompts.
  EXPECT_EQ(generate(dir / "empty.png", 64, 64, 1, 1.0f, ""), 0);
  const std::string huge(10u << 20, 'a');
  EXPECT_EQ(generate(dir / "huge.png", 64, 64, 1, 1.0f, huge.c_str()), 0);
}

// The writer replaces an ordinary file; a folder, a pipe or a device at the path stays
// as it is and the generation reports the failure.
TEST_F(Hostile, OutputPathsThatAreNoOrdinaryFileAreLeftAlone) {
  const std::vector<uint8_t> pixels(4 * 4 * 3, 10);
  const fs::path folder = dir / "a-folder";
  fs::create_directories(folder);
  EXPECT_FALSE(daubrey::writePng(folder.string(), 4, 4, 3, pixels.data(), 12));
  EXPECT_TRUE(fs::is_directory(folder));

  const fs::path fifo = dir / "a-pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(daubrey::writePng(fifo.string(), 4, 4, 3, pixels.data(), 12));
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A symbolic link is replaced by the image; what it pointed at is untouched.
  const fs::path target = dir / "target.txt";
  writeBytes(target, "keep");
  const fs::path link = dir / "link.png";
  fs::create_symlink(target, link);
  EXPECT_TRUE(daubrey::writePng(link.string(), 4, 4, 3, pixels.data(), 12));
  EXPECT_EQ(readBytes(target), "keep");
  EXPECT_FALSE(fs::is_symlink(link));

  // No leftovers beside any of them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a-folder", "a-pipe", "link.png", "target.txt"}));

  const std::string model = tinyModel("o.safetensors");
  ASSERT_TRUE(daubrey_load_model(model.c_str(), nullptr, 1, false));
  EXPECT_EQ(generate(fifo), 1);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A cancel ends the wait of a long step delay as it ends a pause.
TEST_F(Hostile, CancelCutsALongStepDelayShort) {
  const std::string model = tinyModel("d.safetensors");
  ASSERT_TRUE(daubrey_load_model(model.c_str(), nullptr, 1, false));
  daubrey_set_step_delay_ms(120000);
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    daubrey_request_cancel();
  });
  const auto start = Clock::now();
  const int32_t result = generate(dir / "delayed.png", 64, 64, 3);
  const auto took = Clock::now() - start;
  canceller.join();
  EXPECT_EQ(result, 2);
  EXPECT_FALSE(fs::exists(dir / "delayed.png"));
  EXPECT_LT(took, std::chrono::seconds(60));  // the delay is two minutes: the cancel ended it
}

// Free and a second generate wait for the running one; nothing crashes, and the
// hammered flag calls leave the library usable.
TEST_F(Hostile, FreeAndASecondGenerateDuringAGenerationWaitTheirTurn) {
  const std::string model = tinyModel("c.safetensors");
  ASSERT_TRUE(daubrey_load_model(model.c_str(), nullptr, 1, false));
  static std::atomic<bool> running;
  running.store(false);
  const daubrey_progress_fn mark = [](int32_t, int32_t, float, void*) { running.store(true); };
  daubrey_set_progress_callback(mark, nullptr);
  std::atomic<bool> stop{false};
  std::thread hammer([&] {
    while (!stop.load()) {
      daubrey_set_paused(false);
      daubrey_set_step_delay_ms(0);
      daubrey_set_progress_callback(mark, nullptr);
      (void)daubrey_is_loaded();
    }
  });
  int32_t second = -1;
  std::thread other([&] {
    while (!running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    second = generate(dir / "second.png", 64, 64, 2);
    daubrey_free_model();
  });
  const int32_t first = generate(dir / "first.png", 64, 64, 3);
  other.join();
  daubrey_set_progress_callback(nullptr, nullptr);
  stop.store(true);
  hammer.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(daubrey_is_loaded());
  EXPECT_EQ(generate(dir / "third.png"), 1);
}

// Each tensor of a file in turn given a zero, a swapped or a doubled dimension, or left
// out; `load` loads the damaged file. Returns the changes that loaded.
std::vector<std::string> misshapeEachTensor(Hostile& test, const fs::path& file, const std::function<bool()>& load,
                                            const fs::path& png) {
  const std::string original = readBytes(file);
  const auto reader = daubrey::WeightsReader::open(file.string());
  if (!reader) {
    ADD_FAILURE() << "the fixture does not read";
    return {};
  }
  const std::vector<std::pair<std::string, std::function<bool(std::vector<int64_t>*, std::size_t*)>>> mutations = {
      {"zero",
       [](std::vector<int64_t>* s, std::size_t* b) {
         (*s)[0] = 0;
         *b = 0;
         return true;
       }},
      {"swapped",
       [](std::vector<int64_t>* s, std::size_t*) {
         if (s->size() < 2 || (*s)[0] == (*s)[1]) return false;
         std::swap((*s)[0], (*s)[1]);
         return true;
       }},
      {"doubled",
       [](std::vector<int64_t>* s, std::size_t* b) {
         (*s)[0] *= 2;
         *b *= 2;
         return true;
       }},
      {"missing", [](std::vector<int64_t>*, std::size_t*) { return false; }},
  };
  std::vector<std::string> loaded;
  for (const auto& [mutation, change] : mutations) {
    for (const daubrey::TensorInfo& victim : reader->tensors()) {
      SCOPED_TRACE(mutation + " " + victim.name);
      bool changed = false;
      writeBytes(file, rewriteSafetensors(*reader, original,
                                          [&](const daubrey::TensorInfo& t, std::vector<int64_t>* s, std::size_t* b) {
                                            if (t.name != victim.name) return true;
                                            changed = change(s, b);
                                            return changed || mutation != "missing";
                                          }));
      if (!changed && mutation != "missing") continue;
      if (!load()) continue;
      loaded.push_back(mutation + " " + victim.name);
      const int32_t result = test.generate(png);
      EXPECT_TRUE(result == 0 || result == 1);
      if (result == 0) EXPECT_EQ(readBytes(png).substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));
    }
  }
  writeBytes(file, original);
  return loaded;
}

// The load refuses or the model generates an image of the asked size; nothing crashes.
TEST_F(Hostile, EveryTensorMisshapenInTurnIsRefusedOrHarmless) {
  const fs::path model = tinyModel("base.safetensors");
  const std::vector<std::string> loaded = misshapeEachTensor(
      *this, model, [&] { return daubrey_load_model(model.c_str(), nullptr, 1, false); }, dir / "m.png");
  // An autoencoder short of its last up level would make an image of half the size.
  EXPECT_EQ(std::count(loaded.begin(), loaded.end(), "missing first_stage_model.decoder.up.3.block.0.conv1.weight"), 0);

  const fs::path taesd = dir / "taesd.safetensors";
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyTaesd(taesd.string(), 3, &error)) << error;
  misshapeEachTensor(
      *this, taesd, [&] { return daubrey_load_model(model.c_str(), taesd.c_str(), 1, false); }, dir / "t.png");
}

// A GGUF file of one F32 tensor "w" of 4 x 2, with each field open to damage.
struct GgufFields {
  uint32_t version = 3;
  uint64_t tensors = 1;
  std::vector<std::pair<std::string, uint32_t>> alignment;  // a general.alignment entry of this type and value
  std::string name = "w";
  uint32_t nDims = 2;
  std::vector<uint64_t> dims = {4, 2};
  uint32_t type = 0;
  uint64_t offset = 0;
  int copies = 1;  // tensor infos written (the same one again: a duplicate name)
  std::size_t dataBytes = 32;
};

std::string gguf(const GgufFields& f) {
  std::string out = "GGUF";
  const auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const auto put64 = [&](uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  const auto putString = [&](const std::string& s) {
    put64(s.size());
    out += s;
  };
  put32(f.version);
  put64(f.tensors);
  put64(f.alignment.size());
  for (const auto& [type, value] : f.alignment) {
    putString("general.alignment");
    put32(type == "u32" ? 4 : 5);
    put32(value);
  }
  for (int i = 0; i < f.copies; ++i) {
    putString(f.name);
    put32(f.nDims);
    for (uint64_t d : f.dims) put64(d);
    put32(f.type);
    put64(f.offset);
  }
  out.resize((out.size() + 31) / 32 * 32, '\0');
  return out + std::string(f.dataBytes, '\0');
}

TEST_F(Hostile, GgufFieldsPastTheirBoundsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(GgufFields&)> damage;
  };
  const std::vector<Case> cases = {
      {"version 1", [](GgufFields& f) { f.version = 1; }},
      {"more tensors than the cap", [](GgufFields& f) { f.tensors = daubrey::kMaxTensors + 1; }},
      {"more tensors than infos", [](GgufFields& f) { f.tensors = 2; }},
      {"no dimensions", [](GgufFields& f) { f.nDims = 0, f.dims = {}; }},
      {"five dimensions",
       [](GgufFields& f) {
         f.nDims = 5, f.dims = {1, 1, 1, 1, 8};
       }},
      {"a dimension past the cap",
       [](GgufFields& f) {
         f.dims = {4, (uint64_t{1} << 40) + 1};
       }},
      {"a dimension past the signed range",
       [](GgufFields& f) {
         f.dims = {0, ~uint64_t{0}};
       }},
      {"a product that overflows",
       [](GgufFields& f) {
         f.dims = {uint64_t{1} << 40, uint64_t{1} << 40};
       }},
      {"an unknown type", [](GgufFields& f) { f.type = 200; }},
      {"a type not stored here", [](GgufFields& f) { f.type = 3; }},  // Q4_1
      {"rows of part blocks",
       [](GgufFields& f) {
         f.type = 8, f.dims = {4, 2};
       }},  // Q8_0 needs 32
      {"data past the end", [](GgufFields& f) { f.dataBytes = 31; }},
      {"an offset past the end", [](GgufFields& f) { f.offset = 64; }},
      {"an offset that wraps", [](GgufFields& f) { f.offset = ~uint64_t{0} - 8; }},
      {"a duplicate name", [](GgufFields& f) { f.tensors = 2, f.copies = 2; }},
      {"a name of 64 KiB", [](GgufFields& f) { f.name = std::string(64 * 1024, 'n'); }},
      {"alignment 0",
       [](GgufFields& f) {
         f.alignment = {{"u32", 0}};
       }},
      {"alignment 3",
       [](GgufFields& f) {
         f.alignment = {{"u32", 3}};
       }},
      {"alignment 2^20",
       [](GgufFields& f) {
         f.alignment = {{"u32", 1u << 20}};
       }},
  };
  const fs::path file = dir / "f.gguf";
  writeBytes(file, gguf({}));
  ASSERT_TRUE(daubrey::WeightsReader::open(file.string()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GgufFields fields;
    c.damage(fields);
    writeBytes(file, gguf(fields));
    std::string error;
    EXPECT_FALSE(daubrey::WeightsReader::open(file.string(), &error));
    EXPECT_FALSE(error.empty());
  }
}

// Empty strings take 8 bytes of the file and several times that in memory: arrays of
// them fill the metadata's budget and the file is refused, where one array reads.
TEST_F(Hostile, GgufMetadataOfManyEmptyStringsIsCapped) {
  const auto file = [&](int arrays) {
    std::string out = "GGUF";
    const auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    const auto put64 = [&](uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
    put32(3);
    put64(0);
    put64(static_cast<uint64_t>(arrays));
    for (int a = 0; a < arrays; ++a) {
      const std::string key = "k" + std::to_string(a);
      put64(key.size());
      out += key;
      put32(9);  // array
      put32(8);  // of strings
      put64(daubrey::kMaxArrayItems);
      out.append(daubrey::kMaxArrayItems * 8, '\0');
    }
    out.append(32, '\0');
    writeBytes(dir / "meta.gguf", out);
    return (dir / "meta.gguf").string();
  };
  const auto one = daubrey::WeightsReader::open(file(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->metaStrings("k0").size(), daubrey::kMaxArrayItems);
  std::string error;
  EXPECT_FALSE(daubrey::WeightsReader::open(file(8), &error));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
}

// Both formats cut at every byte of their headers and at steps through their data.
TEST_F(Hostile, FilesCutShortAnywhereAreRefused) {
  corvelle::test::TinyDiffusionOptions options;
  options.withDiffusion = false;
  for (const auto format : {corvelle::test::TinyDiffusionOptions::Format::Safetensors,
                            corvelle::test::TinyDiffusionOptions::Format::Gguf}) {
    options.format = format;
    options.mergesInFile = format == corvelle::test::TinyDiffusionOptions::Format::Gguf;
    const fs::path whole = dir / "whole.bin";
    std::string error;
    ASSERT_TRUE(corvelle::test::writeTinyDiffusionModel(whole.string(), options, &error)) << error;
    const std::string bytes = readBytes(whole);
    const auto reader = daubrey::WeightsReader::open(whole.string());
    ASSERT_TRUE(reader);
    std::size_t headerEnd = bytes.size();
    for (const daubrey::TensorInfo& t : reader->tensors()) headerEnd = std::min(headerEnd, t.offset);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < headerEnd; ++at) cuts.push_back(at);
    for (std::size_t at = headerEnd; at < bytes.size(); at += std::max<std::size_t>(1, bytes.size() / 97))
      cuts.push_back(at);
    cuts.push_back(bytes.size() - 1);
    const fs::path cut = dir / "cut.bin";
    int opened = 0;
    for (std::size_t at : cuts) {
      writeBytes(cut, bytes.substr(0, at));
      if (daubrey::WeightsReader::open(cut.string())) ++opened;
    }
    EXPECT_EQ(opened, 0) << (options.mergesInFile ? "gguf" : "safetensors");
  }
}

}  // namespace hostile_inputs
