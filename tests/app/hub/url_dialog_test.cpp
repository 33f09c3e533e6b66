// The URL dialog: its address check, examples, keys, and how it looks (light, dark, Arabic).

#include "hub/ui/hugging_face_url_dialog.h"

#include "l10n/localization.h"
#include "model_library/model_hub.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"

#include "common/temp_home.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

struct UrlDialog : ::testing::Test {
  corvelle::test::TempHome home;
  void SetUp() override {
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
    ModelHub::setBaseUrl(QStringLiteral("https://hub.example"));
  }
};

}  // namespace

TEST_F(UrlDialog, AddressCheckParsesTheUrl) {
  const QString host = QStringLiteral("URL must be from hub.example");
  const QString suffix = QStringLiteral("URL must point to a .gguf file");
  const QString resolve = QStringLiteral("Invalid HuggingFace URL format. Use direct download links with /resolve/");
  const std::pair<const char*, QString> cases[] = {
      {"   ", QStringLiteral("Please enter a URL")},
      {"https://hub.example/o/r/resolve/main/m.gguf", {}},
      {"  https://hub.example/o/r/resolve/main/sub/M.GGUF  ", {}},
      {"https://elsewhere.example/o/r/resolve/main/m.gguf", host},
      // The hub's name inside another host's query or path, or as a login part, is not the hub.
      {"https://evil.example/x?u=https://hub.example/o/r/resolve/main/m.gguf", host},
      {"https://evil.example/hub.example/o/r/resolve/main/m.gguf", host},
      {"https://hub.example@evil.example/o/r/resolve/main/m.gguf", host},
      {"https://hub.example.evil.example/o/r/resolve/main/m.gguf", host},
      {"http://hub.example/o/r/resolve/main/m.gguf", host},
      {"https://hub.example:8443/o/r/resolve/main/m.gguf", host},
      {"https://hub.example/o/r/resolve/main/m.gguf?download=true", suffix},
      {"https://hub.example/o/r/resolve/main/m.bin", suffix},
      {"https://hub.example/o/r/blob/main/m.gguf", resolve},
      {"https://hub.example/resolve/main/m.gguf", resolve},
      {"https://hub.example/o/r/resolve/main/../../x/m.gguf", resolve},
  };
  for (const auto& [text, expected] : cases) {
    const auto problem = HuggingFaceUrlDialog::urlProblem(QString::fromLatin1(text));
    EXPECT_EQ(problem.value_or(QString()), expected) << text;
  }
  for (const QString& example : HuggingFaceUrlDialog::exampleUrls())
    EXPECT_FALSE(HuggingFaceUrlDialog::urlProblem(example)) << example.toStdString();
}

// An example then "Download" hands the trimmed address over after the dialog closed; a bad
// address keeps it open with the error, which the next edit clears; Escape hands nothing.
TEST_F(UrlDialog, ExamplesDownloadAndEscape) {
  QStringList handed;
  {
    HuggingFaceUrlDialog dialog([&handed](QString url) { handed << url; });
    dialog.show();
    auto* field = dialog.findChild<QPlainTextEdit*>(QStringLiteral("hubUrlField"));
    auto* download = dialog.findChild<QPushButton*>(QStringLiteral("hubUrlDownload"));
    ASSERT_TRUE(field && download);
    field->setPlainText(QStringLiteral("https://hub.example/o/r/blob/main/m.gguf"));
    download->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.errorText().contains(QStringLiteral("/resolve/")));
    field->insertPlainText(QStringLiteral("x"));
    EXPECT_EQ(dialog.errorText(), QString());
    const auto examples = dialog.findChildren<QToolButton*>(QStringLiteral("hubUrlExample"));
    ASSERT_EQ(examples.size(), 2);
    examples[1]->click();
    download->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
  EXPECT_EQ(handed, QStringList{HuggingFaceUrlDialog::exampleUrls()[1]});

  handed.clear();
  HuggingFaceUrlDialog dialog([&handed](QString url) { handed << url; });
  dialog.show();
  auto* field = dialog.findChild<QPlainTextEdit*>(QStringLiteral("hubUrlField"));
  field->setPlainText(QStringLiteral("  https://hub.example/o/r/resolve/main/m.gguf "));
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(handed.isEmpty());
  dialog.show();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(handed, QStringList{QStringLiteral("https://hub.example/o/r/resolve/main/m.gguf")});
}

TEST_F(UrlDialog, Screenshots) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "CORVELLE_SCREENSHOT_DIR is not set";
  auto& prefs = corvelle::platform::Preferences::instance();
  for (const auto& [name, brightness, locale] :
       {std::tuple{"light", "light", "en"}, std::tuple{"dark", "dark", "en"}, std::tuple{"arabic", "light", "ar"}}) {
    prefs.setString(QStringLiteral("brightness"), QString::fromLatin1(brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(locale)));
    HuggingFaceUrlDialog dialog([](QString) {});
    dialog.show();
    auto* field = dialog.findChild<QPlainTextEdit*>(QStringLiteral("hubUrlField"));
    field->setPlainText(QStringLiteral("https://hub.example/o/r/blob/main/m.gguf"));
    dialog.handleDownload();
    dialog.resize(dialog.width(), 640);
    corvelle::test::waitUntil([] { return false; }, 150);
    dialog.grab().save(dir + QStringLiteral("/hub_url_dialog_%1.png").arg(QLatin1String(name)));
  }
  prefs.setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::apply();
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
}
