/*
 * Checks the model library's scoring and family-matching functions against fixed expected values,
 * with devices and models built by hand in the tests. The scoring test copies one device or model
 * into the next and changes a few fields, so an edit to an early one shifts the expectations
 * further down. The icon test contrasts two lookups: one matches a family name from its start, the
 * other searches a server's model name for a family. Its closing loop feeds the result of the
 * second lookup into the first.
 */
#include "model_library/local_model.h"
#include "model_library/model_family_icons.h"
#include "model_library/model_scoring.h"

#include <gtest/gtest.h>

using namespace corvelle::app;

TEST(DeviceFit, SizeKeysAndScores) {
  // M and B sizes are compared on one scale: 0.4B is 400M, which lies 40M from 360M. The first
  // size in the text counts, so "E2B (5.1B total)" gives 2B, and an empty text falls back to 1B.
  const std::pair<const char*, const char*> keys[] = {{"9B", "8B"},       {"125M", "135M"},           {"", "1B"},
                                                      {"30B-A3B", "27B"}, {"E2B (5.1B total)", "2B"}, {"70B", "70B"},
                                                      {"0.4B", "360M"}};
  for (const auto& [text, key] : keys) EXPECT_EQ(ModelScoring::closestParamKey(QString::fromLatin1(text)), key) << text;

  ModelDevice mac;
  mac.isHighEndDevice = true;
  mac.totalMemoryMB = 16384;
  mac.isUnifiedMemory = true;
  mac.gpuAcceleration = QStringLiteral("Metal");
  mac.architecture = QStringLiteral("ARM64 (Apple Silicon)");
  LocalModel qwen;
  qwen.id = QStringLiteral("qwen3-1.7b-q4");
  qwen.name = QStringLiteral("Qwen3 1.7B");
  qwen.modelFamily = QStringLiteral("Qwen");
  qwen.parameterCount = QStringLiteral("1.7B");
  qwen.sizeBytes = 1153433600;
  qwen.contextLength = 32768;
  qwen.isReasoningModel = true;
  qwen.releaseYear = 2025;
  qwen.formatVariants = {{ModelFormat::Mlx, FormatVariant{QStringLiteral("o/r"), 1, {}, {}}}};
  EXPECT_DOUBLE_EQ(ModelScoring::estimateTokensPerSecond(qwen, mac), 50.0);
  EXPECT_DOUBLE_EQ(ModelScoring::getSpeedScore(qwen, mac), 78.0);
  EXPECT_EQ(ModelScoring::getQualityScore(qwen), 63);
  EXPECT_EQ(ModelScoring::getDeviceScore(qwen, mac), 71);

  ModelDevice intel;
  intel.isMidRangeDevice = true;
  intel.totalMemoryMB = 1000;
  intel.architecture = QStringLiteral("Intel x86_64");
  // This copy keeps the 1,100 MiB size. The MLX variant is removed, so the Intel and ARM estimates
  // below start from the same plain model.
  LocalModel arm = qwen;
  arm.quantization = QStringLiteral("Q4_0");
  arm.formatVariants.clear();
  // 1,100 MiB against 1,000 MB of memory: the memory factor 0.08; no ARM bonus on Intel.
  EXPECT_NEAR(ModelScoring::estimateTokensPerSecond(arm, intel), 12.0 * 0.08, 1e-9);
  ModelDevice armBox = intel;
  armBox.architecture = QStringLiteral("aarch64");
  // With a total memory of 0 the memory factor drops out, which leaves only the ARM factor: 12.0 *
  // 1.3 = 15.6.
  armBox.totalMemoryMB = 0;
  EXPECT_NEAR(ModelScoring::estimateTokensPerSecond(arm, armBox), 12.0 * 1.3, 1e-9);

  LocalModel lfm;
  lfm.id = QStringLiteral("lfm2-8b-a1b-q4");
  lfm.name = QStringLiteral("LFM2 8B-A1B");
  lfm.modelFamily = QStringLiteral("LFM");
  lfm.parameterCount = QStringLiteral("8B");
  // The active size comes from the A1B part of the name, not from the parameter count of 8B.
  EXPECT_EQ(ModelScoring::moeActiveParamKey(lfm), "1.5B");
  EXPECT_EQ(ModelScoring::getQualityScore(lfm), 66 + 2 - 15);
  // No quantization is set on this model, and the ARM factor still applies: 14.0 * 1.3 = 18.2.
  EXPECT_DOUBLE_EQ(ModelScoring::estimateTokensPerSecond(lfm, armBox), 14.0 * 1.3);

  LocalModel coder;
  coder.name = QStringLiteral("Qwen 2.5 Coder 14B (Q4_K_M)");
  coder.modelFamily = QStringLiteral("Qwen 2.5 Coder");
  EXPECT_EQ(ModelScoring::modelFamily(coder), "Qwen 2.5");
  LocalModel med;
  // No family is set here, so it has to come from the name. "Gemma 3" is found inside a longer
  // word, and the size 4B stays out of it.
  med.name = QStringLiteral("MedGemma 3 4B");
  EXPECT_EQ(ModelScoring::modelFamily(med), "Gemma 3");
}

TEST(FamilyIcons, PrefixesColoursAndServerNames) {
  EXPECT_EQ(ModelFamilyIcons::markFor(QStringLiteral(" Qwen2.5 "))->svgResource, ":/corvelle/model_icons/qwen.svg");
  EXPECT_EQ(ModelFamilyIcons::bgColorFor(QStringLiteral(" Qwen2.5 "), Qt::red), QColor(QStringLiteral("#1C1C2E")));
  // A family name further inside the text does not count for the mark, and the colour lookup then
  // returns the caller's fallback.
  EXPECT_FALSE(ModelFamilyIcons::markFor(QStringLiteral("my gemma")).has_value());
  EXPECT_EQ(ModelFamilyIcons::bgColorFor(QStringLiteral("my gemma"), Qt::red), QColor(Qt::red));
  EXPECT_EQ(ModelFamilyIcons::markFor(QStringLiteral("spark"))->letter, "S");
  EXPECT_TRUE(ModelFamilyIcons::markFor(QStringLiteral("Phi"))->tintWhite);
  EXPECT_EQ(ModelFamilyIcons::inferOnlineFamily(QStringLiteral("my-gemma:latest")), "Gemma");
  EXPECT_EQ(ModelFamilyIcons::inferOnlineFamily(QStringLiteral("qwen-deepseek")), "Qwen");
  EXPECT_EQ(ModelFamilyIcons::inferOnlineFamily(QStringLiteral("internvl-qwen")), "InternVL");
  // Text after the colon is left out of the search, so a family named only there is not found.
  EXPECT_EQ(ModelFamilyIcons::inferOnlineFamily(QStringLiteral("model:qwen")), "");
  // A bare "spark" has a mark of its own above but is not inferred from a server name; the loop
  // below uses "spark-x".
  EXPECT_EQ(ModelFamilyIcons::inferOnlineFamily(QStringLiteral("spark")), "");
  EXPECT_EQ(ModelFamilyIcons::bgColorForProvider(QStringLiteral("managed")), QColor(0xB7, 0x1C, 0x1C));
  // Every inferred family has a mark and a colour of its own.
  for (const char* name :
       {"internvl", "minicpm", "gemma", "qwen", "ornith", "mixtral", "deepseek", "tinyllama", "phi", "smolvlm",
        "nvidia", "gpt-oss", "granite", "olmo", "lfm", "nanbeige", "spark-x", "bonsai", "ostrel"}) {
    const QString family = ModelFamilyIcons::inferOnlineFamily(QString::fromLatin1(name));
    EXPECT_TRUE(ModelFamilyIcons::markFor(family).has_value()) << name;
    // Red is the fallback, so getting it back means that the family has no colour. This works only
    // while no family's own colour is pure red.
    EXPECT_NE(ModelFamilyIcons::bgColorFor(family, Qt::red), QColor(Qt::red)) << name;
  }
}
