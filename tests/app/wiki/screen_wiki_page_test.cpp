/*
 * Covers the path of a wiki link from page text to an opened page. linkify rewrites double-bracket
 * titles as markdown links with a wiki: target and leaves code alone; followLink later decodes
 * such a target, looks the page up and reports through the openPage or notice callback.
 */
#include "wiki/ui/screen_wiki_page.h"

#include "conversation/ui/message/markdown_body.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>

namespace corvelle::app {
namespace {

TEST(ScreenWikiPage, LinkifyEncodesTargets) {
  // Titles are trimmed and then percent-encoded, parentheses included, since a bare ")" would end
  // the markdown target early: "Smile :)" becomes Smile%20%3A%29. A code span needs a closing run
  // of the same length. In the row with an escaped tick before a second one, a run of one is left,
  // the later run of two does not match it, and so the title is still linked.
  const std::vector<std::pair<QString, QString>> cases = {
      {"See [[ Foo Bar ]]", "See [Foo Bar](wiki:Foo%20Bar)"},
      {"[[a/b?c#d]] [[Ü (x)!]]", "[a/b?c#d](wiki:a%2Fb%3Fc%23d) [Ü (x)!](wiki:%C3%9C%20%28x%29!)"},
      {"[[Smile :)]] [[(draft]]", "[Smile :)](wiki:Smile%20%3A%29) [(draft](wiki:%28draft)"},
      {"[[]] and [x](y)", "[[]] and [x](y)"},
      // Code keeps its brackets: fences (until a matching close), inline spans of any width.
      {"```\n[[In Code]]\n```\n[[After]]", "```\n[[In Code]]\n```\n[After](wiki:After)"},
      {"~~~~\n```\n[[x]]\n~~~\n~~~~\n[[y]]", "~~~~\n```\n[[x]]\n~~~\n~~~~\n[y](wiki:y)"},
      {"  ```js\n[[x]]", "  ```js\n[[x]]"},
      {"Use `[[x]]`, ``a ` [[y]]`` or [[z]]", "Use `[[x]]`, ``a ` [[y]]`` or [z](wiki:z)"},
      {"``` `[[x]]` ``` [[y]]", "``` `[[x]]` ``` [y](wiki:y)"},
      {"one ` tick [[x]]", "one ` tick [x](wiki:x)"},
      {"\\`[[x]]\\`", "\\`[x](wiki:x)\\`"},
      {"\\``[[x]]``", "\\``[x](wiki:x)``"},
      {"`open\n\n[[x]]` ", "`open\n\n[x](wiki:x)` "},
      {"`open\r\n\r\n[[x]]` ", "`open\r\n\r\n[x](wiki:x)` "},
      {"> `open\n>\n> [[x]]` ", "> `open\n>\n> [x](wiki:x)` "},
      // A fence on a list item's or a quote's first line ends with it, or with the item or quote.
      {"- ```\n  [[x]]\n  ```\n[[y]]", "- ```\n  [[x]]\n  ```\n[y](wiki:y)"},
      {"1. ```\n   [[x]]\n[[y]]", "1. ```\n   [[x]]\n[y](wiki:y)"},
      {"> ```\n> [[x]]\n\n[[y]]", "> ```\n> [[x]]\n\n[y](wiki:y)"},
      {"```\n> ```\n[[x]]\n```\n[[y]]", "```\n> ```\n[[x]]\n```\n[y](wiki:y)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScreenWikiPage::linkify(in), want) << in.toStdString();
}

TEST(ScreenWikiPage, OnlyWikiLinksAct) {
  QTemporaryDir tmp;
  WikiStore store(tmp.path());
  const WikiPage page = store.writePage("w", "Start", "See [[ Foo Bar ]] and [web](https://example.org)");
  // Stored as foo-bar.md, which the differently cased link "Foo Bar" must also reach.
  store.writePage("w", "foo bar", "target");
  ScreenWikiPage screen(store, "w", page);
  EXPECT_EQ(screen.titleLabel()->text(), "Start");
  EXPECT_EQ(screen.shareButton()->toolTip(), "Share page");

  QStringList opened, notices;
  screen.openPage = [&](const WikiPage& p) { opened << p.path; };
  screen.notice = [&](const QString& text) { notices << text; };
  screen.followLink(QUrl("wiki:Foo%20Bar"));
  screen.followLink(QUrl("https://example.org"));
  screen.followLink(QUrl("file:///etc/passwd"));
  screen.followLink(QUrl("wiki://host/Foo%20Bar"));
  screen.followLink(QUrl("wiki:Nowhere%20Yet"));
  // A click in the rendered text reaches the same handler, never the reply link opener.
  screen.resize(640, 360);
  screen.show();
  QApplication::processEvents();
  TextBlockView* text = nullptr;
  for (TextBlockView* view : screen.body()->findChildren<TextBlockView*>()) {
    // A view may still hold text it has not rendered, so its HTML is complete enough to search
    // only after this call.
    view->renderPending();
    if (view->toHtml().contains("wiki:Foo%20Bar")) text = view;
  }
  ASSERT_TRUE(text);
  Q_EMIT text->anchorClicked(QUrl("wiki:Foo%20Bar"));
  Q_EMIT text->anchorClicked(QUrl("https://example.org"));
  // One entry comes from followLink and one from the emitted click; the web address added nothing
  // in either way.
  EXPECT_EQ(opened, QStringList({tmp.path() + "/wikis/w/foo-bar.md", tmp.path() + "/wikis/w/foo-bar.md"}));
  EXPECT_EQ(notices, QStringList({"\"Nowhere Yet\" has not been written yet"}));

  // Optional picture for a look by eye; the variable holds the file to write.
  if (qEnvironmentVariableIsSet("CORVELLE_WIKI_SHOT")) {
    screen.resize(640, 360);
    screen.show();
    QApplication::processEvents();
    screen.grab().save(qEnvironmentVariable("CORVELLE_WIKI_SHOT"));
  }
}

}  // namespace
}  // namespace corvelle::app
