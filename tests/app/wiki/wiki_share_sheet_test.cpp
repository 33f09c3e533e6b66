#include "wiki/ui/wiki_share_sheet.h"

#include "common/await_result.h"
#include "common/temp_home.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

namespace corvelle::app {
namespace {

using test::finish;

QStringList rows(const WikiShareSheet& sheet) {
  QStringList names;
  for (const QPushButton* b : sheet.findChildren<QPushButton*>()) names << b->objectName();
  return names;
}

WikiPageLoader loaderOf(std::vector<WikiPage> pages) {
  return [pages]() -> QCoro::Task<std::vector<WikiPage>> { co_return pages; };
}

TEST(WikiShareSheet, DesktopOffersNoShareAsText) {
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
    QApplication::processEvents();
    shown.grab().save(qEnvironmentVariable("CORVELLE_WIKI_SHOT"));
  }
}

TEST(WikiShareSheet, RunsEachWayOutAndReports) {
  test::TempHome home;
  QTemporaryDir out;
  QWidget context;
  QStringList notices;
  QStringList asked;
  QString answer = out.path() + "/Trip.pdf";
  WikiShareHooks hooks;
  hooks.notice = [&](const QString& text) { notices << text; };
  hooks.pickPath = [&](const QString& name, const QString& ext) {
    asked << name + "|" + ext;
    return answer;
  };
  const WikiPage page{"Alpha", "/w/alpha.md", "# Alpha\n\nSee [[Beta]]", std::nullopt};

  finish(runWikiShareAction(&context, WikiShareAction::html, loaderOf({}), "travel-notes", hooks));
  EXPECT_EQ(notices.takeLast(), "Nothing to export yet");
  EXPECT_TRUE(asked.isEmpty());

  finish(runWikiShareAction(&context, WikiShareAction::copy, loaderOf({page}), "Alpha", hooks));
  EXPECT_EQ(QApplication::clipboard()->text(), page.content);  // links unchanged
  EXPECT_EQ(notices.takeLast(), "Page copied as Markdown");

  finish(runWikiShareAction(&context, WikiShareAction::pdf, loaderOf({page, page}), "travel-notes", hooks));
  EXPECT_EQ(asked.takeLast(), "travel-notes.pdf|pdf");
  EXPECT_EQ(notices.takeLast(), "Saved Trip.pdf");
  QFile pdf(answer);
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
  EXPECT_TRUE(pdf.readAll().startsWith("%PDF"));

  answer.clear();  // cancelled: no message, no file
  finish(runWikiShareAction(&context, WikiShareAction::zip, loaderOf({page}), "w", hooks));
  EXPECT_EQ(asked.takeLast(), "w.zip|zip");
  EXPECT_TRUE(notices.isEmpty());

  QDir().mkpath(out.path() + "/taken.html/inner");  // a folder where the file should go
  answer = out.path() + "/taken.html";
  finish(runWikiShareAction(&context, WikiShareAction::html, loaderOf({page}), "w", hooks));
  ASSERT_EQ(notices.size(), 1);
  EXPECT_TRUE(notices.takeLast().startsWith("Could not export: "));

  const WikiPageLoader failing = []() -> QCoro::Task<std::vector<WikiPage>> {
    throw WikiError("disk gone");
    co_return std::vector<WikiPage>{};
  };
  finish(runWikiShareAction(&context, WikiShareAction::html, failing, "w", hooks));
  EXPECT_EQ(notices.takeLast(), "Could not export: disk gone");
}

}  // namespace
}  // namespace corvelle::app
