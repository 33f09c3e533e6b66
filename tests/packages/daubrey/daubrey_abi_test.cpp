// libdaubrey through its exported functions: loading and replacing models, the
// status codes of generate, seeds, sampler names, pause, cancel and the step delay,
// on a tiny random-weight model of the SD 1.x layout run through the real pipeline.

#include "daubrey.h"
#include "tiny_diffusion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, not an exception.
std::string readBytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes the same tiny model in two formats, plain safetensors and GGUF with Q8_0 weights. The
// process id in the folder name keeps test processes running side by side apart, and a model that
// cannot be written throws.
struct AbiModels {
  fs::path dir;
  std::string safetensors;
  std::string gguf;
  AbiModels() {
    dir = fs::temp_directory_path() / ("daubrey-abi-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string error;
    corvelle::test::TinyDiffusionOptions options;
    safetensors = (dir / "tiny.safetensors").string();
    if (!corvelle::test::writeTinyDiffusionModel(safetensors, options, &error)) throw std::runtime_error(error);
    options.format = corvelle::test::TinyDiffusionOptions::Format::Gguf;
    options.type = corvelle::test::TinyDiffusionOptions::Type::Q8_0;
    gguf = (dir / "tiny.gguf").string();
    if (!corvelle::test::writeTinyDiffusionModel(gguf, options, &error)) throw std::runtime_error(error);
  }
  ~AbiModels() {
    // The error code overload does not throw when removal fails, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built at the first call and kept until the process ends, so the tests share the files and must
// not change them.
AbiModels& abiModels() {
  static AbiModels models;
  return models;
}

// Filled by the progress callback while a generation runs. seedOut points at the variable given to
// daubrey_generate, so its value can be copied at the moment of a report.
struct ProgressLog {
  std::vector<Clock::time_point> at;
  std::vector<int> steps;
  int64_t* seedOut = nullptr;
  std::vector<int64_t> seedSeen;
  std::function<void(int)> onStep;
};

void recordProgress(int32_t step, int32_t, float, void* user) {
  auto* log = static_cast<ProgressLog*>(user);
  log->at.push_back(Clock::now());
  log->steps.push_back(step);
  if (log->seedOut) log->seedSeen.push_back(*log->seedOut);
  // Called last, so a step is already in the log when the hook pauses the run.
  if (log->onStep) log->onStep(step);
}

// The library keeps its model, callback and step delay between calls, so the fixture sets them up
// and clears them for each test.
class DaubreyAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    out = fs::temp_directory_path() / ("daubrey-out-" + std::to_string(::getpid()));
    fs::create_directories(out);
    daubrey_set_progress_callback(recordProgress, &log);
    daubrey_set_step_delay_ms(0);
  }
  void TearDown() override {
    // The library holds the address of log, which is about to be destroyed, so the callback goes
    // first.
    daubrey_set_progress_callback(nullptr, nullptr);
    daubrey_set_step_delay_ms(0);
    daubrey_free_model();
    std::error_code ec;
    fs::remove_all(out, ec);
  }
  // Generates a 64 x 64 image with fixed prompts. The status is 0 on success, 1 on failure and 2
  // after a cancel.
  int32_t generate(const std::string& path, int64_t seed, const char* sampler, int steps = 2,
                   int64_t* seedOut = nullptr) {
    return daubrey_generate("a red cat", "dog", 64, 64, steps, 5.0f, seed, sampler, nullptr, nullptr, 0.0f,
                            path.c_str(), seedOut);
  }
  fs::path out;
  ProgressLog log;
};

TEST_F(DaubreyAbi, GenerateBeforeAnyLoadFailsAndLeavesTheSeedAlone) {
  // Asking for seed -1 would have a random seed written here; the value staying 12345 shows that
  // the call failed before choosing one.
  int64_t seed = 12345;
  const std::string path = (out / "none.png").string();
  EXPECT_EQ(generate(path, -1, nullptr, 2, &seed), 1);
  EXPECT_EQ(seed, 12345);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(log.steps.empty());
}

TEST_F(DaubreyAbi, BadFilesFailToLoadAndLeaveNoModel) {
  const fs::path bad = out / "bad";
  fs::create_directories(bad);
  std::string good = readBytes(abiModels().safetensors);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The last case gives its bytes with an explicit length, because they contain zeros. A
  // safetensors file starts with its header's length in eight little-endian bytes: FF FF FF 00 and
  // so on is 16777215, while the file has 10 + 64 = 74 bytes.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"garbage", std::string(4096, 'x')},
      {"truncated safetensors", good.substr(0, good.size() / 2)},
      {"truncated gguf", readBytes(abiModels().gguf).substr(0, 4000)},
      {"header larger than the file", std::string("\xff\xff\xff\x00\x00\x00\x00\x00{}", 10) + std::string(64, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = bad / "model.safetensors";
    // The unnamed stream is closed at the end of the statement, so the bytes are in the file
    // before the load reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    // A good model is loaded first, so the check below shows that a failed load also drops the
    // model that was there.
    ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 1, false));
    EXPECT_FALSE(daubrey_load_model(file.string().c_str(), nullptr, 1, false));
    EXPECT_FALSE(daubrey_is_loaded());
  }
  // A well-formed file of a model the pipeline cannot step: the UNet takes more channels than it predicts.
  corvelle::test::TinyDiffusionOptions inpainting;
  inpainting.unetInChannels = 9;
  const std::string inpaintingPath = (bad / "inpainting.safetensors").string();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyDiffusionModel(inpaintingPath, inpainting, &error)) << error;
  EXPECT_FALSE(daubrey_load_model(inpaintingPath.c_str(), nullptr, 1, false));
  EXPECT_FALSE(daubrey_load_model((bad / "missing.gguf").string().c_str(), nullptr, 1, false));
  EXPECT_FALSE(daubrey_load_model(nullptr, nullptr, 1, false));
  EXPECT_FALSE(daubrey_is_loaded());
}

TEST_F(DaubreyAbi, SecondLoadReplacesAndFreeUnloads) {
  ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 0, true));
  // No free in between: the second load has to replace the first by itself. The third argument is
  // 0 and then -3, and both loads must succeed.
  ASSERT_TRUE(daubrey_load_model(abiModels().gguf.c_str(), nullptr, -3, false));
  EXPECT_TRUE(daubrey_is_loaded());
  EXPECT_EQ(generate((out / "q8.png").string(), 3, "euler"), 0);
  daubrey_free_model();
  EXPECT_FALSE(daubrey_is_loaded());
  daubrey_free_model();  // nothing loaded: nothing happens
  EXPECT_EQ(generate((out / "after.png").string(), 3, "euler"), 1);
}

TEST_F(DaubreyAbi, GeneratesAValidPngAndTheSameSeedGivesTheSameBytes) {
  ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 2, false));
  const fs::path a = out / "a.png";
  const fs::path b = out / "b.png";
  // Starts at a value other than the seed asked for, so the 0 below must have been written by the
  // call.
  int64_t seed = -5;
  ASSERT_EQ(generate(a.string(), 0, nullptr, 2, &seed), 0);
  EXPECT_EQ(seed, 0);  // 0 is a seed like any other
  EXPECT_EQ(log.steps, (std::vector<int>{1, 2}));
  const std::string png = readBytes(a);
  // Signature and IHDR chunk take 8 + 25 = 33 bytes, so the substrings below lie inside the file.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR: width, height (big-endian), 8 bits, colour type 2 (RGB)
  EXPECT_EQ(png.substr(16, 10), std::string("\0\0\0\x40\0\0\0\x40\x08\x02", 10));

  // An existing file is replaced.
  std::ofstream(b) << "old";
  ASSERT_EQ(generate(b.string(), 0, nullptr), 0);
  // Compared inside EXPECT_TRUE, which keeps the image bytes out of a failure message.
  EXPECT_TRUE(readBytes(b) == png);
  ASSERT_EQ(generate(b.string(), 1, nullptr), 0);
  EXPECT_FALSE(readBytes(b) == png);
  // No temporary files stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

TEST_F(DaubreyAbi, SamplerNamesAreExactAndCaseSensitive) {
  ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 2, false));
  // Three steps: with two, the ancestral step lands on the same latent as LCM's.
  const auto bytesFor = [&](const char* sampler) {
    const fs::path p = out / "s.png";
    EXPECT_EQ(generate(p.string(), 11, sampler, 3), 0);
    // A hash stands in for the image, so a mismatch prints two numbers and not the file.
    return std::hash<std::string>{}(readBytes(p));
  };
  const std::size_t ancestral = bytesFor(nullptr);
  const std::size_t euler = bytesFor("euler");
  const std::size_t lcm = bytesFor("lcm");
  EXPECT_NE(euler, ancestral);
  EXPECT_NE(lcm, ancestral);
  EXPECT_NE(lcm, euler);
  // Anything but an exact name gives the same image as no name at all, with status 0: another
  // case, a trailing space, an empty string and "euler_a" alike.
  for (const char* other : {"euler_a", "Euler", "LCM", "", "euler "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(bytesFor(other), ancestral);
  }
}

TEST_F(DaubreyAbi, RandomSeedIsBelow2To48AndKnownBeforeTheFirstStep) {
  ASSERT_TRUE(daubrey_load_model(abiModels().gguf.c_str(), nullptr, 2, false));
  for (int i = 0; i < 3; ++i) {
    // Negative, so a seed that was never written fails the range check.
    int64_t seed = -7;
    // Assigns into the same object, so the address given to the callback stays good.
    log = ProgressLog{};
    log.seedOut = &seed;
    ASSERT_EQ(generate((out / "r.png").string(), -1, "lcm", 1, &seed), 0);
    EXPECT_GE(seed, 0);
    // 2 to the 48th is 281474976710656; the shift has to be done in 64 bits, since an int is too
    // narrow for it.
    EXPECT_LT(seed, int64_t{1} << 48);
    // One step gives one report, and the seed read during it must equal the one found after the
    // call.
    ASSERT_EQ(log.seedSeen.size(), 1u);
    EXPECT_EQ(log.seedSeen.front(), seed);
  }
}

TEST_F(DaubreyAbi, CancelBeforeGenerateIsForgotten) {
  ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 2, false));
  daubrey_request_cancel();
  daubrey_set_paused(true);  // also discarded by the next generate
  // If the pause were still in force, this call would wait with nobody to end it.
  EXPECT_EQ(generate((out / "c.png").string(), 1, "euler"), 0);
}

TEST_F(DaubreyAbi, CancelWhilePausedEndsTheWaitAndWritesNothing) {
  ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 2, false));
  const fs::path p = out / "paused.png";
  std::atomic<bool> paused{false};
  // Pauses from inside the first report, so the run is known to have started when the other thread
  // is told to go on.
  log.onStep = [&](int step) {
    if (step == 1) {
      daubrey_set_paused(true);
      paused.store(true);
    }
  };
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    while (!paused.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives the generation time to finish its step and reach the pause wait, so the cancel has to
    // end a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    cancelledAt = Clock::now();
    daubrey_request_cancel();
  });
  const int32_t status = generate(p.string(), 1, "euler", 3);
  const auto returnedAt = Clock::now();
  // cancelledAt is written by the other thread, so it may be read only after the join.
  canceller.join();
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(fs::exists(p));
  // The pause wait polls every 100 ms; a generous bound keeps this steady on a busy machine.
  const auto wake = std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - cancelledAt).count();
  RecordProperty("wake_ms", std::to_string(wake));
  EXPECT_LT(wake, 1000);
  EXPECT_EQ(log.steps, (std::vector<int>{1, 2}));  // the paused report still comes, then nothing more
  // TearDown does not touch the pause flag, so it is cleared here.
  daubrey_set_paused(false);
}

TEST_F(DaubreyAbi, StepDelaySpacesTheProgressReports) {
  ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 2, false));
  daubrey_set_step_delay_ms(400);
  ASSERT_EQ(generate((out / "d.png").string(), 1, "euler", 2), 0);
  ASSERT_EQ(log.at.size(), 2u);
  // The times come from a steady clock, so a change of the system time cannot shorten or stretch
  // the gap.
  EXPECT_GE(log.at[1] - log.at[0], std::chrono::milliseconds(400));
}

TEST_F(DaubreyAbi, UnwritablePathFailsWithoutAFile) {
  // With a model loaded, the failures below come from the arguments and not from a missing model.
  ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 2, false));
  const fs::path p = out / "missing-folder" / "x.png";
  EXPECT_EQ(generate(p.string(), 1, "euler", 1), 1);
  // The folder must not be created on the way to the failure.
  EXPECT_FALSE(fs::exists(p.parent_path()));
  EXPECT_EQ(daubrey_generate("a", nullptr, 64, 64, 1, 1.0f, 1, "euler", nullptr, nullptr, 0.0f, nullptr, nullptr), 1);
  // A width of 60 is refused where 64 is accepted; 60 is not a multiple of 8.
  EXPECT_EQ(daubrey_generate("a", nullptr, 60, 64, 1, 1.0f, 1, "euler", nullptr, nullptr, 0.0f,
                             (out / "odd.png").string().c_str(), nullptr),
            1);
}

TEST_F(DaubreyAbi, ModelsFindTheirVocabularyAndOptionalTinyDecoder) {
  const fs::path models = out / "models";
  std::string error;
  corvelle::test::TinyDiffusionOptions options;
  options.format = corvelle::test::TinyDiffusionOptions::Format::Gguf;
  options.mergesBeside = false;
  fs::create_directories(models / "bare");
  const std::string bare = (models / "bare" / "m.gguf").string();
  ASSERT_TRUE(corvelle::test::writeTinyDiffusionModel(bare, options, &error)) << error;
  EXPECT_FALSE(daubrey_load_model(bare.c_str(), nullptr, 2, false));  // no merge list anywhere
  // A list named after the model file, where the app fetches one.
  {
    // The inner block closes the list before the load reads it. For m.gguf the name looked for is
    // m.merges.txt in the same folder.
    std::ofstream list(models / "bare" / "m.merges.txt", std::ios::binary);
    list << "#version: 0.2\n";
    for (const std::string& m : corvelle::test::tinyClipMerges()) list << m << "\n";
  }
  EXPECT_TRUE(daubrey_load_model(bare.c_str(), nullptr, 2, false));

  // The model now carries the merge list itself. Its own folder has no list beside it, so the load
  // can succeed only through the one inside.
  options.mergesInFile = true;
  fs::create_directories(models / "inside");
  const std::string inside = (models / "inside" / "m.gguf").string();
  ASSERT_TRUE(corvelle::test::writeTinyDiffusionModel(inside, options, &error)) << error;
  const std::string taesd = (models / "taesd.safetensors").string();
  ASSERT_TRUE(corvelle::test::writeTinyTaesd(taesd, 3, &error)) << error;
  // A decoder that was asked for but cannot be read fails the whole load; the model's own decoder
  // is not used in its place.
  EXPECT_FALSE(daubrey_load_model(inside.c_str(), (models / "none.safetensors").string().c_str(), 2, false));
  EXPECT_FALSE(daubrey_load_model(inside.c_str(), inside.c_str(), 2, false));  // not a tiny decoder
  ASSERT_TRUE(daubrey_load_model(inside.c_str(), taesd.c_str(), 2, false));
  const fs::path png = out / "taesd.png";
  ASSERT_EQ(generate(png.string(), 4, "lcm", 1), 0);
  // Skips the first byte of the signature, 0x89, and compares the three letters after it.
  EXPECT_EQ(readBytes(png).substr(1, 3), "PNG");
}

// Words past a window of 75 tokens still shape the image, in the prompt and in the negative
// prompt, whichever of the two is the longer.
TEST_F(DaubreyAbi, WordsPastTheFirst75TokensStillCount) {
  ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 2, false));
  std::string filler;
  // Eighty words take at least eighty tokens, so the words added after them fall past the first
  // 75.
  for (int i = 0; i < 80; ++i) filler += "a ";
  const auto bytesFor = [&](const std::string& prompt, const std::string& negative, float guidance) {
    const fs::path p = out / "long.png";
    EXPECT_EQ(daubrey_generate(prompt.c_str(), negative.c_str(), 64, 64, 1, guidance, 3, "euler", nullptr, nullptr,
                               0.0f, p.string().c_str(), nullptr),
              0);
    return readBytes(p);
  };
  // At guidance 1 the result is the prompt's prediction alone, so a difference comes from the
  // prompt. The negative prompt needs the higher guidance used below to have a say.
  EXPECT_NE(bytesFor(filler + "red dog", "", 1.0f), bytesFor(filler + "cat", "", 1.0f));
  EXPECT_NE(bytesFor("a cat", filler + "dog", 5.0f), bytesFor("a cat", filler + "red", 5.0f));
  // Here the prompt is the longer one, and in the line above the negative prompt was, so the
  // shorter text has to be brought to the other's length both ways.
  EXPECT_NE(bytesFor(filler + "dog", "cat", 5.0f), bytesFor(filler + "red", "cat", 5.0f));
}

// Past 512 pixels a side the decoder works in overlapping tiles; the image keeps its size.
TEST_F(DaubreyAbi, WideImagesDecodeInTiles) {
  ASSERT_TRUE(daubrey_load_model(abiModels().safetensors.c_str(), nullptr, 2, false));
  const fs::path p = out / "wide.png";
  ASSERT_EQ(daubrey_generate("a cat", nullptr, 640, 64, 1, 1.0f, 2, "euler", nullptr, nullptr, 0.0f, p.string().c_str(),
                             nullptr),
            0);
  // Width and height from the IHDR chunk, big-endian: 640 is 0x0280 and 64 is 0x40.
  EXPECT_EQ(readBytes(p).substr(16, 8), std::string("\0\0\x02\x80\0\0\0\x40", 8));
}

TEST_F(DaubreyAbi, CancelAndIsLoadedAreSafeWhileModelsAreReplaced) {
  std::atomic<bool> stop{false};
  // Keeps asking for a cancel and for the loaded state without a pause, so that the calls overlap
  // with loading and freeing.
  std::thread poker([&] {
    while (!stop.load()) {
      daubrey_request_cancel();
      (void)daubrey_is_loaded();
    }
  });
  for (int i = 0; i < 6; ++i) {
    // A cancel is nearly always pending here, and a load must succeed all the same. EXPECT lets
    // the loop go on after a failure; leaving the test early would destroy a thread that was not
    // joined, which ends the process.
    EXPECT_TRUE(daubrey_load_model(abiModels().gguf.c_str(), nullptr, 1, false));
    daubrey_free_model();
  }
  // Has to come before the join, since the other thread loops until it sees the flag.
  stop.store(true);
  poker.join();
  EXPECT_FALSE(daubrey_is_loaded());
}

}  // namespace
