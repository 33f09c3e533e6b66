/*
 * Checks the share sheet at two levels: the rows the widget builds for a page or a whole wiki, and
 * what a chosen action does once it runs. The dialog test drives showWikiShareSheet from outside,
 * with a timer that measures the open dialog and then closes it so the awaited task can end. The
 * action test skips the widget and calls runWikiShareAction with hooks that record into lists. Its
 * steps run in order and share those lists, and most take their entries back out so that the later
 * emptiness and count checks hold.
 */
#include "wiki/ui/wiki_share_sheet.h"

#include "app_services/desktop_mode.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

namespace corvelle::app {
namespace {

using test::finish;

// Buttons come back in child order, so comparing against a list checks the order of the rows as
// well as their presence.
QStringList rows(const WikiShareSheet& sheet) {
  QStringList names;
  for (const QPushButton* b : sheet.findChildren<QPushButton*>()) names << b->objectName();
  return names;
}

// Pages are captured by copy and copied again on return, so one loader can be called repeatedly.
// The coroutine reads them through the lambda object, which must therefore outlive the task.
WikiPageLoader loaderOf(std::vector<WikiPage> pages) {
  return [pages]() -> QCoro::Task<std::vector<WikiPage>> { co_return pages; };
}

TEST(WikiShareSheet, DesktopOffersNoShareAsText) {
  // The flag picks the row set: true gives the single-page rows with copy and markdown, false
  // replaces those two with zip.
  const WikiShareSheet page(QStringLiteral("Share \"A\""), true);
  EXPECT_EQ(rows(page), QStringList({"copy", "markdown", "pdf", "html"}));
  const WikiShareSheet wiki(QStringLiteral("Export \"w\""), false);
  EXPECT_EQ(rows(wiki), QStringList({"zip", "pdf", "html"}));
  bool pdfHint = false;
  for (const QPushButton* b : wiki.findChildren<QPushButton*>())
    pdfHint = pdfHint || b->text().contains("Every page, with a contents page");
  EXPECT_TRUE(pdfHint);

  // A picture to look at: CORVELLE_WIKI_SHOT=<file.png>.
  if (qEnvironmentVariableIsSet("CORVELLE_WIKI_SHOT")) {
    WikiShareSheet shown(QStringLiteral("Export \"travel-notes\""), false);
    shown.resize(420, 300);
    shown.show();
    // Lets the pending show and layout events run, so that the grab below has a laid-out widget to
    // paint.
    QApplication::processEvents();
    shown.grab().save(qEnvironmentVariable("CORVELLE_WIKI_SHOT"));
  }
}

// From a wide desktop window the export sheet opens as a dialog that shows every way out (it
// once opened at 376 x 223), in light, dark and Arabic.
TEST(WikiShareSheet, OpensAsADialogThatShowsItsContent) {
  test::TempHome home;
  // Kept to put the variable back at the end. A null array means it was not set at all, which
  // differs from set but empty.
  const QByteArray wasUnderTest = qgetenv(kWidgetTestEnvVar);
  qunsetenv(kWidgetTestEnvVar);
  QWidget window;
  window.resize(1200, 800);
  window.show();
  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    platform::Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    QSize seen, content;
    // Armed before the sheet opens, because runTask returns only when the task ends; the shot
    // fires while the dialog is up. The reference captures stay valid since the loop body is still
    // waiting.
    QTimer::singleShot(300, &window, [&]() {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog || dialog->objectName() != QLatin1String("desktopSurface") || !dialog->isVisible()) continue;
        seen = dialog->size();
        // Takes the larger value in each direction: a hint of 380 x 240 with a minimum of 400 x
        // 200 would need 400 x 240.
        if (auto* sheet = dialog->findChild<WikiShareSheet*>())
          content = sheet->sizeHint().expandedTo(sheet->minimumSize());
        const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
        if (!dir.isEmpty())
          dialog->grab().save(dir + QStringLiteral("/wiki_export_dialog_") + QLatin1String(look.name) +
                              QStringLiteral(".png"));
        // Closing the dialog is what lets the awaited task finish.
        dialog->reject();
      }
    });
    ASSERT_TRUE(test::runTask(showWikiShareSheet(&window, QStringLiteral("Export \"travel-notes\""), loaderOf({}),
                                                 false, QStringLiteral("travel-notes"), {})));
    EXPECT_GE(seen.width(), content.width()) << look.name;
    EXPECT_GE(seen.height(), content.height()) << look.name;
    // An unset QSize is -1 by -1. If the timer met no dialog, the two checks above still hold (-1
    // >= -1) and this one fails.
    EXPECT_GE(seen.height(), 260) << look.name;
  }
  // Language, preferences and style sheet are shared by the whole process, and the last look
  // leaves Arabic applied, so they are put back for the tests that follow.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  platform::Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  qApp->setStyleSheet(QString());
  AppTheme::resetForTesting();
  if (!wasUnderTest.isNull()) qputenv(kWidgetTestEnvVar, wasUnderTest);
}

TEST(WikiShareSheet, RunsEachWayOutAndReports) {
  test::TempHome home;
  QTemporaryDir out;
  QWidget context;
  QStringList notices;
  QStringList asked;
  // The hook below reads this by reference, so changing it between steps decides what the next
  // path request returns.
  QString answer = out.path() + "/Trip.pdf";
  WikiShareHooks hooks;
  hooks.notice = [&](const QString& text) { notices << text; };
  hooks.pickPath = [&](const QString& name, const QString& ext) {
    asked << name + "|" + ext;
    return answer;
  };
  const WikiPage page{"Alpha", "/w/alpha.md", "# Alpha\n\nSee [[Beta]]", std::nullopt};

  // With no pages the action reports before it asks for a path, so the user is not made to pick a
  // file for nothing.
  finish(runWikiShareAction(&context, WikiShareAction::html, loaderOf({}), "travel-notes", hooks));
  EXPECT_EQ(notices.takeLast(), "Nothing to export yet");
  EXPECT_TRUE(asked.isEmpty());

  finish(runWikiShareAction(&context, WikiShareAction::copy, loaderOf({page}), "Alpha", hooks));
  EXPECT_EQ(QApplication::clipboard()->text(), page.content);  // links unchanged
  EXPECT_EQ(notices.takeLast(), "Page copied as Markdown");

  finish(runWikiShareAction(&context, WikiShareAction::pdf, loaderOf({page, page}), "travel-notes", hooks));
  // The suggestion is built from the given name, while the notice names the file actually picked:
  // travel-notes.pdf is offered, Trip.pdf is reported.
  EXPECT_EQ(asked.takeLast(), "travel-notes.pdf|pdf");
  EXPECT_EQ(notices.takeLast(), "Saved Trip.pdf");
  QFile pdf(answer);
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
  EXPECT_TRUE(pdf.readAll().startsWith("%PDF"));

  answer.clear();  // cancelled: no message, no file
  finish(runWikiShareAction(&context, WikiShareAction::zip, loaderOf({page}), "w", hooks));
  EXPECT_EQ(asked.takeLast(), "w.zip|zip");
  // An empty list proves silence only because each earlier step took its own notice out.
  EXPECT_TRUE(notices.isEmpty());

  QDir().mkpath(out.path() + "/taken.html/inner");  // a folder where the file should go
  answer = out.path() + "/taken.html";
  finish(runWikiShareAction(&context, WikiShareAction::html, loaderOf({page}), "w", hooks));
  ASSERT_EQ(notices.size(), 1);
  // The text after the prefix depends on how the write failed, so only the prefix is compared.
  EXPECT_TRUE(notices.takeLast().startsWith("Could not export: "));

  // The co_return is never reached, but it makes the lambda a coroutine. Without it the throw
  // would leave the call itself instead of surfacing when the task is awaited.
  const WikiPageLoader failing = []() -> QCoro::Task<std::vector<WikiPage>> {
    throw WikiError("disk gone");
    co_return std::vector<WikiPage>{};
  };
  finish(runWikiShareAction(&context, WikiShareAction::html, failing, "w", hooks));
  EXPECT_EQ(notices.takeLast(), "Could not export: disk gone");
}

}  // namespace
}  // namespace corvelle::app
