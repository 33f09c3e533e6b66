#include "app_services/html_document.h"
#include "app_services/lazy_library.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

const QByteArray kPage = R"(<!doctype html>
<html><head><title> Results &amp; more </title></head>
<body>
<div id="links">
  <div class="result results_links web-result">
    <h2><a class="result__a" href="https://example.com/1">First &lt;one&gt;</a></h2>
    <a class="result__url" href="x">example.com/1</a>
    <a class="result__snippet">Snippet <b>one</b></a>
  </div>
  <div class="result">
    <h2><a class="result__a">Second — café</a></h2>
    <p class="result__snippet">Unclosed paragraph
  </div>
  <div class="results">not a result</div>
</div>
<p data-k='a"b'>quoted</p>
</body></html>)";

TEST(HtmlDocumentTest, ParsesBrokenMarkupAndDecodesEntities) {
  const HtmlDocument doc = HtmlDocument::parse(kPage);
  ASSERT_TRUE(doc.isValid());
  EXPECT_EQ(doc.title(), "Results & more");
  EXPECT_EQ(doc.root().tagName(), "html");

  const auto results = doc.select(".result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].selectFirst(".result__a").text(), "First <one>");
  EXPECT_EQ(results[0].selectFirst(".result__a").attribute("HREF"), "https://example.com/1");
  EXPECT_EQ(results[0].selectFirst(".result__snippet").text(), "Snippet one");
  EXPECT_EQ(results[1].selectFirst(".result__a").text(), QString::fromUtf8("Second — café"));
  EXPECT_TRUE(results[1].selectFirst(".result__url").isNull());
  EXPECT_EQ(results[1].selectFirst("p.result__snippet").text().trimmed(), "Unclosed paragraph");
  EXPECT_TRUE(results[0].hasClass("web-result"));
  EXPECT_FALSE(results[0].hasClass("web"));
  EXPECT_EQ(results[0].parent().attribute("id"), "links");
  EXPECT_EQ(results[0].children().size(), 3u);
}

TEST(HtmlDocumentTest, SelectorTable) {
  const HtmlDocument doc = HtmlDocument::parse(kPage);
  const struct {
    const char* selector;
    size_t count;
  } cases[] = {
      {"div", 4},
      {"#links > div", 3},
      {"#links div.result", 2},
      {"h2 > a", 2},
      {"a[href]", 2},
      {"a[href=x]", 1},
      {"a[class='result__url']", 1},
      {"*.results", 1},
      {"h2, p", 4},
      {"body > h2", 0},
      {"[data-k='a\"b']", 1},
      {"", 0},
      {"div >", 0},
      {"a:hover", 0},
      {"[unclosed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(doc.select(QString::fromUtf8(c.selector)).size(), c.count);
  }
  EXPECT_EQ(doc.selectXPath("//h2/a").size(), 2u);
  EXPECT_TRUE(doc.selectXPath("//[broken").empty());
}

TEST(HtmlDocumentTest, EmptyAndNonUtf8Input) {
  const HtmlDocument empty = HtmlDocument::parse({});
  EXPECT_FALSE(empty.isValid());
  EXPECT_TRUE(empty.select("div").empty());
  EXPECT_TRUE(empty.root().isNull());
  EXPECT_EQ(empty.title(), "");

  QByteArray latin1 = "<html><head><meta charset=\"iso-8859-1\"></head><body><p>caf";
  latin1 += char(0xE9);
  latin1 += "</p></body></html>";
  EXPECT_EQ(HtmlDocument::parse(latin1).selectFirst("p").text(), QString::fromUtf8("café"));
}

TEST(HtmlDocumentTest, LoadsNothingFromOutside) {
  // An external entity or DTD must not be fetched or expanded.
  const QByteArray page =
      R"(<!DOCTYPE html [<!ENTITY x SYSTEM "file:///etc/passwd">]><html><body><p>&x;</p></body></html>)";
  const HtmlDocument doc = HtmlDocument::parse(page);
  const HtmlNode p = doc.selectFirst("p");
  EXPECT_FALSE(p.text().contains("root:"));
}

}  // namespace
}  // namespace corvelle::app

// Libraries opened on first use (libxml2 among them): a missing library or function gives the
// reason and fills nothing.
TEST(LazyLibraryTest, MissingLibraryOrFunctionSaysWhy) {
  struct {
    void* (*strlenSlot)() = nullptr;
    void* (*absentSlot)() = nullptr;
  } api;
  const lazy_library::Describe test = [](const QString& reason) { return QStringLiteral("test: ") + reason; };
  QString error;
  EXPECT_FALSE(lazy_library::open("libcorvelle-absent.so.9", test,
                                  {{"strlen", reinterpret_cast<void**>(&api.strlenSlot)}}, &error));
  EXPECT_TRUE(error.startsWith(QStringLiteral("test: libcorvelle-absent.so.9"))) << error.toStdString();
  EXPECT_EQ(api.strlenSlot, nullptr);
  EXPECT_FALSE(lazy_library::open("libc.so.6", test,
                                  {{"strlen", reinterpret_cast<void**>(&api.strlenSlot)},
                                   {"corvelle_no_such_function", reinterpret_cast<void**>(&api.absentSlot)}},
                                  &error));
  EXPECT_EQ(error, QStringLiteral("test: libc.so.6 has no function corvelle_no_such_function"));
  EXPECT_TRUE(lazy_library::open("libc.so.6", test, {{"strlen", reinterpret_cast<void**>(&api.strlenSlot)}}, &error));
  EXPECT_NE(api.strlenSlot, nullptr);
}
