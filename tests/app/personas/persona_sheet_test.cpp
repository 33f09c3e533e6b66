// The persona sheet and the top bar's indicator, offscreen.

#include "personas/ui/persona_sheet.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "personas/persona_manager.h"
#include "personas/ui/persona_indicator.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

QString T(const char* text) { return QString::fromUtf8(text); }

QList<QAbstractButton*> cards(PersonaSheet& sheet) {
  QList<QAbstractButton*> out;
  for (auto* button : sheet.findChildren<QAbstractButton*>(T("personaCard"))) out << button;
  return out;
}

QAbstractButton* card(PersonaSheet& sheet, const char* id) {
  for (auto* button : cards(sheet))
    if (button->property("personaId").toString() == T(id)) return button;
  return nullptr;
}

}  // namespace

// A tap only selects; Apply stores the selection and runs the action; the indicator then
// shows the new persona.
TEST(PersonaSheet, TapSelectsAndApplyStores) {
  corvelle::test::TempHome home;
  PersonaManager::resetForTesting();
  corvelle::platform::Preferences::instance().setJson(
      T(PersonaManager::kCustomKey),
      nlohmann::ordered_json::array({R"({"id":"reviewer","name":"Reviewer","description":"Reads closely",)"
                                     R"("emoji":"🧐","systemPrompt":"Review."})"}));
  PersonaManager::initialize();
  PersonaIndicator indicator;
  EXPECT_EQ(indicator.findChild<QLabel*>(T("personaIndicatorEmoji"))->text(), T("🤖"));
  EXPECT_EQ(indicator.toolTip(), T("Default Assistant"));
  int taps = 0;
  indicator.onTap = [&taps]() { ++taps; };
  indicator.click();
  EXPECT_EQ(taps, 1);

  PersonaSheet sheet;
  int applied = 0;
  sheet.onApplied = [&applied]() { ++applied; };
  sheet.resize(480, 700);
  sheet.show();
  const auto all = cards(sheet);
  ASSERT_EQ(all.size(), 27);
  EXPECT_EQ(all.front()->property("personaId").toString(), T("default"));
  EXPECT_EQ(all.back()->property("personaId").toString(), T("reviewer"));
  EXPECT_EQ(sheet.selectedId(), T("default"));

  card(sheet, "poet")->click();
  EXPECT_EQ(sheet.selectedId(), T("poet"));
  EXPECT_EQ(PersonaManager::currentPersona().id, T("default"));
  EXPECT_FALSE(corvelle::platform::Preferences::instance().getString(T(PersonaManager::kActiveKey)));

  sheet.findChild<QPushButton*>(T("personaApply"))->click();
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(PersonaManager::currentPersona().id, T("poet"));
  EXPECT_EQ(corvelle::platform::Preferences::instance().getString(T(PersonaManager::kActiveKey)), T("poet"));
  indicator.refresh();
  EXPECT_EQ(indicator.findChild<QLabel*>(T("personaIndicatorEmoji"))->text(), T("🎭"));
  EXPECT_EQ(indicator.toolTip(), T("Poetry Muse"));
  PersonaManager::resetForTesting();
}

// The chip measures its emoji once per text and font, to the size a plain QLabel gives the same
// text in the same font: one emoji or a joined sequence, a flag, a letter, right-to-left text,
// two lines, and text that looks like markup (shown as it is).
TEST(PersonaIndicator, EmojiIsMeasuredAsALabelMeasuresIt) {
  corvelle::test::TempHome home;
  PersonaManager::resetForTesting();
  PersonaIndicator indicator;
  auto* emoji = indicator.findChild<QLabel*>(T("personaIndicatorEmoji"));
  ASSERT_TRUE(emoji);
  emoji->setContentsMargins(2, 1, 3, 1);
  for (const char* text : {"🤖", "👨‍💻", "⚖️", "🇸🇦", "A", "شخصية", "two\nlines", "<b>bold</b>", "🤖"}) {
    SCOPED_TRACE(text);
    emoji->setText(T(text));
    QLabel reference(T(text));
    // A persona's emoji is the person's text: never markup, in the chip as in the reference.
    reference.setTextFormat(Qt::PlainText);
    reference.setFont(emoji->font());
    reference.setContentsMargins(emoji->contentsMargins());
    EXPECT_EQ(emoji->sizeHint(), reference.sizeHint());
    EXPECT_EQ(emoji->minimumSizeHint(), reference.minimumSizeHint());
  }
  QFont larger = emoji->font();
  larger.setPixelSize(32);
  emoji->setFont(larger);
  QLabel reference(emoji->text());
  reference.setFont(larger);
  reference.setContentsMargins(emoji->contentsMargins());
  EXPECT_EQ(emoji->sizeHint(), reference.sizeHint());
}

// The chip draws an emoji from the colour emoji family and any other character from a font that
// has it, never as an empty box: a custom persona may carry a letter or a script.
TEST(PersonaIndicator, EmojiComeFromTheColourFamilyAndOtherTextFromAFontThatHasIt) {
  corvelle::test::TempHome home;
  PersonaManager::resetForTesting();
  PersonaIndicator indicator;
  auto* emoji = indicator.findChild<QLabel*>(T("personaIndicatorEmoji"));
  ASSERT_TRUE(emoji);
  const QString colourFamily = T("Noto Color Emoji");
  if (!QFontDatabase::families().contains(colourFamily)) GTEST_SKIP() << "no colour emoji font installed";
  auto runs = [&](const QString& text) {
    QTextLayout layout(text, emoji->font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    return layout.glyphRuns();
  };
  for (const char* text : {"🤖", "🧐"}) {
    SCOPED_TRACE(text);
    const auto found = runs(T(text));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].rawFont().familyName(), colourFamily);
    EXPECT_NE(found[0].glyphIndexes().value(0), 0u);
  }
  for (const char* text : {"A", "ж", "ب"}) {
    SCOPED_TRACE(text);
    const auto found = runs(T(text));
    ASSERT_EQ(found.size(), 1);
    EXPECT_NE(found[0].rawFont().familyName(), colourFamily);
    EXPECT_NE(found[0].glyphIndexes().value(0), 0u);
  }
  PersonaManager::resetForTesting();
}

// Without a colour emoji font (fontconfig told to leave it out), the chip shows the persona name's
// first letter where no installed font has the emoji, at the emoji's size and in its place, and
// the emoji itself where some font has it. Fonts are read once per process: a child run does it.
TEST(PersonaIndicator, WithoutAnEmojiFontTheChipShowsTheNamesFirstLetter) {
  if (qEnvironmentVariableIsSet("CORVELLE_TEST_NO_EMOJI_FONT")) GTEST_SKIP() << "the inner run";
  QTemporaryDir dir;
  QFile config(dir.filePath(T("fonts.conf")));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont>
    <pattern><patelt name="color"><bool>true</bool></patelt></pattern>
    <glob>*Emoji*</glob><glob>*emoji*</glob>
  </rejectfont></selectfont>
</fontconfig>
)");
  config.close();
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(T("CORVELLE_TEST_NO_EMOJI_FONT"), T("1"));
  env.insert(T("FONTCONFIG_FILE"), config.fileName());
  env.insert(T("QT_QPA_PLATFORM"), T("offscreen"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {T("--gtest_filter=PersonaIndicatorNoEmojiFont.Inner")});
  const bool ended = child.waitForFinished(60000);
  if (!ended) child.kill();
  const QByteArray output = child.readAll();
  ASSERT_TRUE(ended) << output.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(PersonaIndicatorNoEmojiFont, Inner) {
  if (!qEnvironmentVariableIsSet("CORVELLE_TEST_NO_EMOJI_FONT")) GTEST_SKIP() << "run by the test above";
  for (const QString& family : QFontDatabase::families())
    ASSERT_FALSE(family.contains(T("Emoji"))) << family.toStdString() << " was not left out";
  corvelle::test::TempHome home;
  PersonaManager::resetForTesting();
  corvelle::platform::Preferences::instance().setJson(
      T(PersonaManager::kCustomKey),
      nlohmann::ordered_json::array(
          {R"({"id":"melt","name":"élan","description":"d","emoji":"🫠","systemPrompt":"p"})",
           R"({"id":"lettered","name":"Quill","description":"d","emoji":"A","systemPrompt":"p"})",
           R"({"id":"robot","name":"🤖 Bot","description":"d","emoji":"🫠","systemPrompt":"p"})",
           R"({"id":"marked","name":"\u200fعلي","description":"d","emoji":"🫠","systemPrompt":"p"})",
           R"({"id":"spaced","name":" 42 things","description":"d","emoji":"🫠","systemPrompt":"p"})"}));
  PersonaManager::initialize();
  PersonaIndicator indicator;
  auto* label = indicator.findChild<QLabel*>(T("personaIndicatorEmoji"));
  ASSERT_TRUE(label);
  indicator.show();
  indicator.layout()->activate();
  const int pixelSize = label->font().pixelSize();
  const QPoint place = label->pos();
  struct Case {
    const char* id;
    const char* shown;
  } cases[] = {{"default", "D"}, {"melt", "É"},   {"lettered", "A"}, {"robot", "B"},
               {"marked", "ع"},  {"spaced", "4"}, {"default", "D"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(PersonaManager::setPersona(T(c.id)));
    indicator.refresh();
    indicator.layout()->activate();
    EXPECT_EQ(label->text(), T(c.shown));
    EXPECT_EQ(label->font().pixelSize(), pixelSize);
    EXPECT_EQ(label->pos(), place);
    // Drawn from a font that has it, not as an empty box.
    QTextLayout layout(label->text(), label->font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const auto runs = layout.glyphRuns();
    ASSERT_FALSE(runs.isEmpty());
    EXPECT_NE(runs[0].glyphIndexes().value(0), 0u);
  }
  EXPECT_EQ(indicator.toolTip(), T("Default Assistant"));
  PersonaManager::resetForTesting();
}

// Apply without a change writes the active id again; a new sheet starts from the active one.
TEST(PersonaSheet, ApplyUnchangedStoresTheActiveIdAgain) {
  corvelle::test::TempHome home;
  PersonaManager::resetForTesting();
  corvelle::platform::Preferences::instance();  // the store the app opens at start
  PersonaManager::initialize();
  ASSERT_TRUE(PersonaManager::setPersona(T("chef")));
  corvelle::platform::Preferences::instance().remove(T(PersonaManager::kActiveKey));
  PersonaSheet sheet;
  EXPECT_EQ(sheet.selectedId(), T("chef"));
  sheet.apply();
  EXPECT_EQ(corvelle::platform::Preferences::instance().getString(T(PersonaManager::kActiveKey)), T("chef"));
  PersonaManager::resetForTesting();
}

// Pictures of the sheet and the chip in each look, for a person to check by eye; runs only
// when CORVELLE_SCREENSHOT_DIR names a folder.
TEST(PersonaSheet, ScreenshotsInEachLook) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  corvelle::test::TempHome home;
  PersonaManager::resetForTesting();
  PersonaManager::initialize();
  PersonaManager::setPersona(T("coder"));
  struct Look {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"}, {"dark", "dark", "en"}, {"arabic", "light", "ar"}};
  for (const Look& look : looks) {
    corvelle::platform::Preferences::instance().setString(T("brightness"), T(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(T(look.language)));
    PersonaSheet sheet;
    sheet.resize(520, 640);
    sheet.setAutoFillBackground(true);
    sheet.show();
    card(sheet, "friendly")->click();
    QTest::qWait(100);
    sheet.grab().save(dir + T("/persona_sheet_") + T(look.name) + T(".png"));
    PersonaIndicator indicator;
    indicator.show();
    QTest::qWait(50);
    indicator.grab().save(dir + T("/persona_indicator_") + T(look.name) + T(".png"));
  }
  Localization::instance().apply(QLocale(T("en")));
  PersonaManager::resetForTesting();
}
