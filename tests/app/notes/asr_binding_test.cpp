/*
 * Checks the app's own declarations of the sherpa-onnx C interface, and the OfflineAsr wrapper
 * built on them, against the real library. Much of the evidence comes from the library itself:
 * stderrOf() captures the configuration it prints, and the tests look for the expected fields in
 * that text. The other tests load the library and the fixture models, expect a null result with a
 * readable reason when something is missing or damaged, and decode short windows of sound. The
 * version test belongs with the layout test, since the declared structs have to match the library
 * that is loaded.
 */
#include "asr_support.h"

#include "common/await_result.h"
#include "notes/transcription/offline_asr.h"
#include "notes/transcription/sherpa_c_api.h"
#include "notes/transcription/sherpa_library.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace corvelle::app {
namespace {

using namespace corvelle::test::asr;

// What the library writes to stderr while `fn` runs.
template <typename Fn>
QString stderrOf(Fn fn) {
  // The redirect works on the file descriptor, because the library writes to stderr itself and
  // would bypass a replaced C++ stream. The temporary file is removed when this object goes out of
  // scope.
  QTemporaryFile capture;
  if (!capture.open()) throw std::runtime_error("no temporary file");
  // Pushes out text buffered earlier, so that it reaches the real stderr and not the capture.
  std::fflush(stderr);
  // Keeps a second descriptor for the real stderr, since the dup2() below closes the original
  // number's link to it.
  const int saved = dup(STDERR_FILENO);
  dup2(capture.handle(), STDERR_FILENO);
  // The function has to return normally, because stderr is put back by the lines after it.
  fn();
  // Text still buffered by the call has to be written before stderr is put back, or it would miss
  // the capture.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // The duplicated descriptor shares its file position with the capture file, so after the writes
  // it stands at the end.
  capture.seek(0);
  return QString::fromUtf8(capture.readAll());
}

// The struct layouts used below are written by hand for this version. Moving to another one means
// checking the layouts again, not just changing this string.
TEST(SherpaCApi, IsTheVersionTheLockPins) { EXPECT_EQ(OfflineAsr::libraryVersion(), QStringLiteral("1.13.8")); }

// The library is opened on first use: a file that is not there, or another library under its
// name, gives the reason instead of a crash, and the app's own copy still opens.
TEST(SherpaLibrary, OpensOnFirstUseAndSaysWhyItCouldNot) {
  QString error;
  EXPECT_EQ(sherpa_library::open(QStringLiteral("/nonexistent/libsherpa-onnx-c-api.so"), &error), nullptr);
  EXPECT_TRUE(error.contains(QStringLiteral("speech recognition library could not be loaded"))) << error.toStdString();
  EXPECT_TRUE(error.contains(QStringLiteral("/nonexistent/"))) << error.toStdString();

  // A real library without the recogniser's functions (the C library is always there).
  error.clear();
  // The C library loads without trouble, so this reaches the function lookup, and the error names
  // the function that was not found.
  EXPECT_EQ(sherpa_library::open(QStringLiteral("libc.so.6"), &error), nullptr);
  EXPECT_TRUE(error.contains(QStringLiteral("has no function SherpaOnnxGetVersionStr"))) << error.toStdString();

  error.clear();
  // The two failed attempts above must not be remembered: the shared copy still has to open.
  const auto* api = sherpa_library::shared(&error);
  ASSERT_NE(api, nullptr) << error.toStdString();
  EXPECT_STREQ(api->getVersionStr(), "1.13.8");

  // Only that folder's file, though the process has the library mapped under its bare name.
  QTemporaryDir empty;
  // This has to come after shared(), which maps the library into the process. Only then does the
  // empty folder show that a copy already loaded is not accepted in its place.
  EXPECT_EQ(sherpa_library::openIn(empty.path(), &error), nullptr);
  EXPECT_TRUE(error.contains(empty.path())) << error.toStdString();
}

// The package has no header to compile against, so the layouts are checked against the
// library's own reading of them: every field gets a value of its own, the configuration ends
// right at an unreadable page (a read past our struct's size faults), and the library's
// printout of what it read must show each value under the field's name.
TEST(SherpaCApi, TheLibraryReadsEveryConfigFieldWhereWeWriteIt) {
  // The page size is asked for at run time because it differs between systems, and mprotect()
  // works on whole pages.
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // The second page becomes unreadable, so the first byte past the struct already faults.
  ASSERT_EQ(mprotect(static_cast<char*>(mem) + page, size_t(page), PROT_NONE), 0);
  // Places the struct so that its last byte is the last byte of the readable page. With a page of
  // 4096 bytes and a struct of 600, it would start at 3496. The start is still aligned, because a
  // struct's size is a multiple of its alignment.
  auto* c = reinterpret_cast<SherpaOnnxOfflineRecognizerConfig*>(static_cast<char*>(mem) + page -
                                                                 sizeof(SherpaOnnxOfflineRecognizerConfig));
  // Clears the padding and any field not set below, so that a pointer left out is null.
  std::memset(c, 0, sizeof *c);

  // Differing values make swapped fields visible in the printout. The on/off fields can only show
  // that a nonzero value arrived under the right name, since they are all set to 1.
  c->feat_config = {22050, 64};
  auto& m = c->model_config;
  m.transducer = {"TrEnc", "TrDec", "TrJoin"};
  m.paraformer.model = "Para";
  m.nemo_ctc.model = "Nemo";
  // Missing files: the library prints what it read, then refuses the configuration.
  m.whisper = {"/nonexistent/WhEnc", "/nonexistent/WhDec", "WhLang", "WhTask", -7, 1, 1};
  m.tdnn.model = "Tdnn";
  m.tokens = "/nonexistent/Tokens";
  m.num_threads = 3;
  m.debug = 1;
  m.provider = "cpu";
  m.model_type = "whisper";
  m.modeling_unit = "bpe";
  m.bpe_vocab = "BpeVocab";
  m.telespeech_ctc = "Tele";
  m.sense_voice = {"Sense", "SenseLang", 1};
  m.moonshine = {"MoPre", "MoEnc", "MoUnc", "MoCac", "MoMerged"};
  m.fire_red_asr = {"FrEnc", "FrDec"};
  m.dolphin.model = "Dolphin";
  m.zipformer_ctc.model = "ZipCtc";
  m.canary = {"CaEnc", "CaDec", "CaSrc", "CaTgt", 1};
  m.wenet_ctc.model = "Wenet";
  m.omnilingual.model = "Omni";
  m.medasr.model = "Med";
  m.funasr_nano = {"FnAdapt", "FnLlm", "FnEmb", "FnTok",  "FnSys", "FnUser", 77,
                   0.375f,    0.625f,  91,      "FnLang", 1,       "FnHot"};
  m.fire_red_asr_ctc.model = "FrCtc";
  // The values follow the order of the struct's declaration, not that of the printout: the
  // hotwords come last here but fifth in the printed text.
  m.qwen3_asr = {"QwConv", "QwEnc", "QwDec", "QwTok", 333, 55, 0.125f, 0.875f, 19, "QwHot"};
  m.cohere_transcribe = {"CoEnc", "CoDec", "CoLang", 1, 1};
  // The fractions used in this configuration, such as 0.25 and 2.75, are exact in binary, so they
  // print without rounding digits and can be compared as text.
  c->lm_config = {"LmModel", 0.25f};
  c->decoding_method = "modified_beam_search";
  c->max_active_paths = 9;
  c->hotwords_file = "HotFile";
  c->hotwords_score = 2.75f;
  c->rule_fsts = "RuleFsts";
  c->rule_fars = "RuleFars";
  c->blank_penalty = 0.5f;
  // The first field is left empty because the printed text checked below shows only the lexicon
  // and the rule files.
  c->hr = {"", "HrLex", "HrFsts"};

  const SherpaOnnxOfflineRecognizer* recognizer = nullptr;
  const QString printed = stderrOf([&] { recognizer = SherpaOnnxCreateOfflineRecognizer(c); });
  EXPECT_EQ(recognizer, nullptr);
  // The expectation above does not stop the test, so a recogniser that was created against
  // expectation is still released here.
  SherpaOnnxDestroyOfflineRecognizer(recognizer);
  // The configuration lives in this memory, so it is unmapped only after the library has finished
  // with it. The captured text is a copy of its own.
  munmap(mem, size_t(2 * page));

  // Some of these texts leave out the type name or the closing bracket. They are searched for as
  // fragments, so what the library prints around them does not matter.
  const char* expected[] = {
      "sampling_rate=22050, feature_dim=64",
      R"(OfflineTransducerModelConfig(encoder_filename="TrEnc", decoder_filename="TrDec", joiner_filename="TrJoin"))",
      R"(OfflineParaformerModelConfig(model="Para"))",
      R"(OfflineNemoEncDecCtcModelConfig(model="Nemo"))",
      R"(OfflineWhisperModelConfig(encoder="/nonexistent/WhEnc", decoder="/nonexistent/WhDec", language="WhLang", task="WhTask", tail_paddings=-7, enable_token_timestamps=True, enable_segment_timestamps=True)",
      R"(OfflineTdnnModelConfig(model="Tdnn"))",
      R"(OfflineSenseVoiceModelConfig(model="Sense", language="SenseLang", use_itn=True))",
      R"(OfflineMoonshineModelConfig(preprocessor="MoPre", encoder="MoEnc", uncached_decoder="MoUnc", cached_decoder="MoCac", merged_decoder="MoMerged")",
      R"(OfflineFireRedAsrModelConfig(encoder="FrEnc", decoder="FrDec"))",
      R"(OfflineDolphinModelConfig(model="Dolphin"))",
      R"(OfflineZipformerCtcModelConfig(model="ZipCtc"))",
      R"(OfflineCanaryModelConfig(encoder="CaEnc", decoder="CaDec", src_lang="CaSrc", tgt_lang="CaTgt", use_pnc=True))",
      R"(OfflineWenetCtcModelConfig(model="Wenet"))",
      R"(OfflineOmnilingualAsrCtcModelConfig(model="Omni"))",
      R"(OfflineMedAsrCtcModelConfig(model="Med"))",
      R"(encoder_adaptor="FnAdapt", llm="FnLlm", embedding="FnEmb", tokenizer="FnTok", system_prompt="FnSys", user_prompt="FnUser", max_new_tokens=77, temperature=0.375, top_p=0.625, seed=91, language="FnLang", itn=True, hotwords="FnHot")",
      R"(OfflineFireRedAsrCtcModelConfig(model="FrCtc"))",
      R"(conv_frontend="QwConv", encoder="QwEnc", decoder="QwDec", tokenizer="QwTok", hotwords="QwHot", max_total_len=333, max_new_tokens=55, temperature=0.125, top_p=0.875, seed=19)",
      R"(OfflineCohereTranscribeModelConfig(encoder="CoEnc", decoder="CoDec", language="CoLang", use_punct=True, use_itn=True))",
      R"(telespeech_ctc="Tele", tokens="/nonexistent/Tokens", num_threads=3, debug=True, provider="cpu", model_type="whisper", modeling_unit="bpe", bpe_vocab="BpeVocab")",
      R"(OfflineLMConfig(model="LmModel", scale=0.25)",
      R"(decoding_method="modified_beam_search", max_active_paths=9, hotwords_file="HotFile", hotwords_score=2.75, blank_penalty=0.5, rule_fsts="RuleFsts", rule_fars="RuleFars")",
      R"(HomophoneReplacerConfig(lexicon="HrLex", rule_fsts="HrFsts"))",
  };
  for (const char* field : expected)
    EXPECT_TRUE(printed.contains(QString::fromUtf8(field))) << field << "\n" << printed.toStdString();
}

TEST(OfflineAsr, CreatesTheRecogniserWithTheAppSettings) {
  const auto model = fixtureModel();
  // The recogniser itself is dropped at once; only the configuration printed while creating it is
  // of interest.
  const QString printed = stderrOf([&] { OfflineAsr::create({model.encoder, model.decoder, model.tokens}); });
  // Empty language and task are the library's to fill in: it prints its own defaults for them.
  const char* expected[] = {
      "sampling_rate=16000, feature_dim=80",
      "tail_paddings=-1, enable_token_timestamps=False, enable_segment_timestamps=False",
      R"(num_threads=2, debug=True, provider="cpu", model_type="whisper")",
      R"(OfflineLMConfig(model="", scale=1,)",
      R"(decoding_method="greedy_search", max_active_paths=4, hotwords_file="", hotwords_score=1.5, blank_penalty=0, rule_fsts="", rule_fars="")",
      R"(HomophoneReplacerConfig(lexicon="", rule_fsts=""))",
  };
  for (const char* field : expected) EXPECT_TRUE(printed.contains(QString::fromUtf8(field))) << field;
  // The file paths depend on where the fixture lies, so they are checked apart from the fixed
  // texts above.
  EXPECT_TRUE(printed.contains(QStringLiteral("encoder=\"%1\"").arg(model.encoder)));
  EXPECT_TRUE(printed.contains(QStringLiteral("tokens=\"%1\"").arg(model.tokens)));
}

TEST(OfflineAsr, MissingModelFilesGiveAClearError) {
  const auto model = fixtureModel();
  QString error;
  // Only the encoder is missing and the other two files are real, so the error has to name that
  // path.
  EXPECT_EQ(OfflineAsr::create({"/nonexistent/encoder.onnx", model.decoder, model.tokens}, &error), nullptr);
  EXPECT_TRUE(error.contains("could not be loaded")) << error.toStdString();
  EXPECT_TRUE(error.contains("/nonexistent/encoder.onnx")) << error.toStdString();
}

TEST(OfflineAsr, DamagedModelFilesFailWithoutEndingTheProcess) {
  // The library would end the process on the first two: they are caught before it sees them.
  const auto good = fixtureModel();
  QTemporaryDir dir;
  auto read = [](const QString& path) {
    QFile f(path);
    // An unreadable file gives empty bytes. For the encoder, the assertion on the key below
    // catches that.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  QByteArray noMels = read(good.encoder);
  // Without this check, a fixture lacking the key would pass through the replacement unchanged,
  // and the case would load an undamaged model.
  ASSERT_TRUE(noMels.contains("n_mels"));
  noMels.replace("n_mels", "n_melz");  // same length: still a valid model, one key gone
  const QString noMelsPath = dir.filePath("no-mels-encoder.onnx");
  const QString garbagePath = dir.filePath("garbage-encoder.onnx");
  const QString badTokensPath = dir.filePath("bad-tokens.txt");
  ASSERT_TRUE(writeFile(noMelsPath, noMels));
  ASSERT_TRUE(writeFile(garbagePath, QByteArray(5000, '\x7f')));
  ASSERT_TRUE(writeFile(badTokensPath, read(good.tokens) + "IHh5 48 extra\n"));

  // One file is damaged in each case and the other two are the fixture's own, so the reason in the
  // error can only come from that file.
  const struct {
    const char* name;
    OfflineAsrModel model;
    const char* mentions;
  } cases[] = {
      {"encoder without a metadata key", {noMelsPath, good.decoder, good.tokens}, "n_mels"},
      {"tokens line with three fields", {good.encoder, good.decoder, badTokensPath}, "line 49 of the tokens file"},
      {"encoder that is not a model", {garbagePath, good.decoder, good.tokens}, "could not be loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QString error;
    EXPECT_EQ(OfflineAsr::create(c.model, &error), nullptr);
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.mentions))) << error.toStdString();
  }
}

TEST(OfflineAsr, DecodesWindowsOnBothModelFiles) {
  for (bool int8 : {false, true}) {
    SCOPED_TRACE(int8 ? "int8" : "full");
    const auto files = fixtureModel(int8);
    QString error;
    const auto asr = OfflineAsr::create({files.encoder, files.decoder, files.tokens}, &error);
    ASSERT_NE(asr, nullptr) << error.toStdString();
    // Three seconds of sound at 16,000 samples a second, which makes 48,000 samples.
    QVector<float> loud(3 * 16000);
    fillNoise(loud, 0, loud.size());
    const QVector<float> quiet(3 * 16000, 0.0f);
    const QString text = asr->decode(std::span<const float>(loud.constData(), size_t(loud.size())), 16000);
    // The input is noise, so no particular words are expected: the text only has to exist and
    // carry no spaces at its ends.
    EXPECT_FALSE(text.isEmpty());
    EXPECT_EQ(text, text.trimmed());
    // Silence goes through the same recogniser after the noise and has to give an empty text, so
    // nothing may be left over from the window before.
    EXPECT_EQ(asr->decode(std::span<const float>(quiet.constData(), size_t(quiet.size())), 16000), QString());
  }
}

TEST(OfflineAsr, RunWorksOffTheCallingThreadAndReportsFailures) {
  QThread* const caller = QThread::currentThread();
  // The work compares its own thread with the caller's, so the result is true only when it ran
  // somewhere else.
  auto ran = test::resultOf(OfflineAsr::run<bool>([caller] { return QThread::currentThread() != caller; }));
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran.value);

  // The lambda only throws, so its return type has to be written out to match run<int>. The
  // exception must arrive as a failed result that carries its message, not escape into the caller.
  auto failed = test::resultOf(OfflineAsr::run<int>([]() -> int { throw std::runtime_error("model went away"); }));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error, QStringLiteral("model went away"));
}

}  // namespace
}  // namespace corvelle::app
