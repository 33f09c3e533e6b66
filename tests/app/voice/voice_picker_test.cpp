// The voice picker: its sections and hint, the saved choice, the preview on the real
// synthesiser, and screenshots in light, dark and Arabic when CORVELLE_SCREENSHOT_DIR is set.
#include "voice/ui/tts_voice_picker_sheet.h"

#include "app_services/media.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "pulse_rig.h"
#include "shell/themes/app_theme.h"

#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using platform::Preferences;

// Builds the voice picker from made-up or installed voices and checks its rows through their
// object names, since the widgets are looked up with findChildren rather than through accessors.
// The helpers read section titles, marked rows and single widgets from a sheet that is mostly
// never shown. Choices are checked through the preferences they write, previews through the speech
// engine's state and the sheet's previewing(). The audio module source and the language are shared
// by the whole process, so tests that change them matter to those that run later.
TtsVoiceOption voice(const QString& name, const QString& locale, VoiceTier tier, bool network = false,
                     std::optional<QString> identifier = std::nullopt) {
  TtsVoiceOption v;
  v.name = name;
  v.locale = locale;
  v.tier = tier;
  v.networkRequired = network;
  v.identifier = identifier;
  return v;
}

// Tests isHidden, not isVisible: in a sheet that was never shown nothing is visible, while
// isHidden is true only for what was hidden on purpose.
QStringList sections(const TtsVoicePickerSheet& sheet) {
  QStringList out;
  for (auto* label : sheet.findChildren<QLabel*>(QStringLiteral("section")))
    if (!label->isHidden()) out << label->text();
  return out;
}

// Returns the names of the rows that carry a mark, not the marks. A hidden row is left out even if
// it still has one.
QStringList checked(const TtsVoicePickerSheet& sheet) {
  QStringList out;
  for (auto* mark : sheet.findChildren<QLabel*>(QStringLiteral("check")))
    if (!mark->parentWidget()->isHidden()) out << mark->parentWidget()->objectName();
  return out;
}

// The widget must sit directly in the parent named "content"; one found elsewhere under the sheet
// does not count.
bool has(const TtsVoicePickerSheet& sheet, const QString& name) {
  auto* w = sheet.findChild<QWidget*>(name);
  return w && !w->isHidden() && w->parentWidget()->objectName() == QStringLiteral("content");
}

void settle() {
  // The condition never holds, so this waits out the full 50 ms.
  test::waitUntil([] { return false; }, 50);
}

// One voice for each tier, used by index below. Ava has an identifier and Plain has none, which
// the saving test relies on, and Plain's locale is spelt with an underscore.
const QList<TtsVoiceOption> kMixed{voice("Ava", "en-US", VoiceTier::premium, false, QStringLiteral("id.ava")),
                                   voice("Cloud", "en-US", VoiceTier::enhanced, true),
                                   voice("Plain", "en_US", VoiceTier::standard)};

TEST(VoicePicker, SectionsAndTheHintFollowTheTiers) {
  test::TempHome home;
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  {
    TtsVoicePickerSheet sheet(kMixed, nullptr, {});
    // Three tiers make two sections: premium and enhanced voices share the recommended one.
    EXPECT_EQ(sections(sheet), (QStringList{"RECOMMENDED", "STANDARD"}));
    EXPECT_FALSE(has(sheet, "upgradeHint"));
    EXPECT_EQ(checked(sheet), QStringList{"defaultVoice"});
    EXPECT_EQ(sheet.findChild<QWidget*>("voice_Cloud")->findChild<QLabel*>("online")->text(),
              QStringLiteral("☁ Online"));
    EXPECT_EQ(sheet.findChild<QWidget*>("voice_Ava")->findChild<QLabel*>("online"), nullptr);
  }
  {
    TtsVoicePickerSheet sheet({voice("Plain", "en-US", VoiceTier::standard)}, nullptr, {});
    EXPECT_EQ(sections(sheet), QStringList{"STANDARD"});
    // The hint appears when no voice is above the standard tier, which also covers the empty list
    // below.
    EXPECT_TRUE(has(sheet, "upgradeHint"));
  }
  {
    TtsVoicePickerSheet sheet({}, nullptr, {});
    EXPECT_TRUE(sections(sheet).isEmpty());
    EXPECT_TRUE(has(sheet, "defaultVoice"));
    EXPECT_TRUE(has(sheet, "upgradeHint"));
  }
  // A saved voice that is not installed: nothing carries the mark, the default row neither.
  Preferences::instance().setString(QStringLiteral("ttsVoiceName"), QStringLiteral("Gone"));
  TtsVoicePickerSheet sheet(kMixed, nullptr, {});
  EXPECT_TRUE(checked(sheet).isEmpty());
}

TEST(VoicePicker, ChoosingSavesTheVoiceAndTheDefaultRemovesIt) {
  test::TempHome home;
  auto& prefs = Preferences::instance();
  int callbacks = 0;
  TtsVoicePickerSheet sheet(kMixed, nullptr, [&callbacks] { ++callbacks; });
  sheet.select(kMixed[0]);
  settle();
  EXPECT_EQ(prefs.getString("ttsVoiceName"), QStringLiteral("Ava"));
  EXPECT_EQ(prefs.getString("ttsVoiceLocale"), QStringLiteral("en-US"));
  EXPECT_EQ(prefs.getString("ttsVoiceIdentifier"), QStringLiteral("id.ava"));
  EXPECT_EQ(checked(sheet), QStringList{"voice_Ava"});
  sheet.select(kMixed[2]);  // no identifier: the old one goes
  settle();
  // The locale is stored as the voice spells it; the underscore is not turned into a hyphen.
  EXPECT_EQ(prefs.getString("ttsVoiceLocale"), QStringLiteral("en_US"));
  EXPECT_EQ(prefs.getString("ttsVoiceIdentifier"), std::nullopt);
  // Choosing the default removes all three keys instead of storing empty values, so a read without
  // a fallback gives nullopt.
  sheet.select(std::nullopt);
  settle();
  for (const char* key : {"ttsVoiceName", "ttsVoiceLocale", "ttsVoiceIdentifier"})
    EXPECT_EQ(prefs.getString(QString::fromLatin1(key)), std::nullopt) << key;
  EXPECT_EQ(checked(sheet), QStringList{"defaultVoice"});
  // One call for each selection, the return to the default included.
  EXPECT_EQ(callbacks, 3);
}

TEST(VoicePicker, APreviewWithoutTheAudioModuleSaysSo) {
  test::TempHome home;
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  QTemporaryDir empty;
  // Static so that the lambda below can use it without a capture. It is assigned separately
  // because an initialiser would run only once, leaving a repeated run with the first run's
  // folder.
  static QString folder;
  folder = empty.path();
  media_module::source = [](QString* error) { return media_module::loadIn(folder, error); };
  {
    // Created after the source is swapped and destroyed before it is put back, so it only meets
    // the empty folder.
    MediaSpeech speech;
    QStringList notices;
    TtsVoicePickerSheet sheet(kMixed, &speech, {});
    sheet.notice = [&notices](const QString& text) { notices << text; };
    sheet.preview(kMixed[0]);
    EXPECT_EQ(notices, QStringList{"Could not preview Ava"});
    // A failed preview must not leave the sheet in its previewing state, and a preview does not
    // save the voice.
    EXPECT_EQ(sheet.previewing(), std::nullopt);
    EXPECT_EQ(Preferences::instance().getString("ttsVoiceName"), std::nullopt);
  }
  // The source outlives the test, and the next one needs the real module.
  media_module::source = media_module::shared;
}

TEST(VoicePicker, APreviewPlaysOnTheSynthesiserAndHoldsTheOtherButtons) {
  std::string why;
  if (!test::PulseRig::shared(&why)) GTEST_SKIP() << "no private PulseAudio: " << why;
  test::TempHome home;
  MediaSpeech speech;
  ASSERT_TRUE(speech.available());
  const auto installed = parseVoices(platformVoiceMaps(speech));
  ASSERT_FALSE(installed.isEmpty());
  // The second voice is made up; it gives the sheet another row whose button has to be held during
  // the preview.
  QList<TtsVoiceOption> voices{installed.first(), voice("Other", "en-US", VoiceTier::standard)};
  // Held by pointer so the test can destroy the sheet while the speech object lives on.
  auto sheet = std::make_unique<TtsVoicePickerSheet>(voices, &speech, std::function<void()>{});
  sheet->preview(voices[0]);
  // Read before the event loop runs, so preview() itself has to set it.
  EXPECT_EQ(sheet->previewing(), voices[0].name);
  settle();
  int spinners = 0;
  for (auto* s : sheet->findChildren<QProgressBar*>("spinner"))
    if (s->parentWidget()->parentWidget()->objectName() == QStringLiteral("content")) ++spinners;
  EXPECT_EQ(spinners, 1);
  for (auto* button : sheet->findChildren<QToolButton*>("preview"))
    if (button->parentWidget()->parentWidget()->objectName() == QStringLiteral("content"))
      EXPECT_FALSE(button->isEnabled());
  // The real engine speaks the whole sample, hence the long limit.
  ASSERT_TRUE(test::waitUntil([&] { return !sheet->previewing(); }, 30000));
  // Closing the sheet stops a preview still playing.
  sheet->preview(voices[0]);
  // Without this wait the sheet could close before any sound began, and the Ready below would
  // prove nothing.
  ASSERT_TRUE(test::waitUntil([&] { return speech.state() == MediaSpeech::State::Speaking; }));
  sheet.reset();
  ASSERT_TRUE(test::waitUntil([&] { return speech.state() == MediaSpeech::State::Ready; }));
  // Qt 6.4's flite engine can still be writing the stopped sound out: a synthesiser deleted
  // at once may abort the process in the audio system (the app keeps its own for its life).
  QTest::qWait(1000);
}

TEST(VoicePicker, InEachThemeAndDirection) {
  test::TempHome home;
  const QList<TtsVoiceOption> voices{
      voice("Ava (Premium)", "en-US", VoiceTier::premium), voice("Evan", "en-US", VoiceTier::enhanced, true),
      voice("kal16", "en_US", VoiceTier::standard), voice("slt", "en_US", VoiceTier::standard),
      voice("A voice with a very long name that has to be cut short somewhere", "en_GB", VoiceTier::standard)};
  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
    bool standardOnly;
  };
  for (const Look& look : {Look{"light", "light", "en", false}, Look{"dark", "dark", "en", false},
                           Look{"arabic", "light", "ar", false}, Look{"light_standard", "light", "en", true}}) {
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    Preferences::instance().setString(QStringLiteral("ttsVoiceName"), QStringLiteral("kal16"));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    // mid(2) drops the premium and the enhanced voice, leaving the three standard ones.
    TtsVoicePickerSheet sheet(look.standardOnly ? voices.mid(2) : voices, nullptr, {});
    sheet.resize(460, 560);
    sheet.show();
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(sheet.layoutDirection(), look.locale == std::string("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    for (auto* row : sheet.findChildren<QWidget*>()) {
      if (!row->objectName().startsWith(QStringLiteral("voice_")) || row->isHidden()) continue;
      // The sheet is 460 wide. The row with the very long name would ask for more than that if its
      // text were not cut short.
      EXPECT_LE(row->sizeHint().width(), 460) << row->objectName().toStdString();
    }
    const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
    // With the variable unset no image is written, and the checks above still run. The dark look,
    // for example, is saved as voice_picker_dark.png.
    if (!dir.isEmpty()) sheet.grab().save(dir + QStringLiteral("/voice_picker_") + look.name + QStringLiteral(".png"));
  }
  // The loop ends in English already, but the language is set explicitly so that later tests do
  // not depend on the order of the looks.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

}  // namespace
}  // namespace corvelle::app
