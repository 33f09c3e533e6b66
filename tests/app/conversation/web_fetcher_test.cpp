/*
 * Fetches pages from an HTTP server run inside the test and checks the fields or the error message
 * that come back, then tries the text extraction, the clean-up and the video ID patterns directly
 * on strings. A fixture test registers its routes, starts the peer and only then asks for URLs;
 * fetchPage and fetchVideo drive the coroutine to its end, so the result can be read as a plain
 * value. The time limit and the video site's base address are static settings of the fetchers,
 * which is why the fixture resets them after each test.
 */
#include "common/gzip_body.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "conversation/web_content_fetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace corvelle::app;
using corvelle::test::gzipped;
using corvelle::test::runTask;

namespace {

// The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame, so
// the named local has to stay alive until runTask returns. EXPECT does not leave the function:
// when the task misses its limit of 15000 the test goes on with whatever out holds.
FetchOutcome fetchPage(const QString& url) {
  FetchOutcome out;
  auto task = [&]() -> QCoro::Task<> { out = co_await WebContentFetcher::fetchWebContent(url); };
  EXPECT_TRUE(runTask(task(), 15000));
  return out;
}

FetchOutcome fetchVideo(const QString& url) {
  FetchOutcome out;
  auto task = [&]() -> QCoro::Task<> { out = co_await YouTubeFetcher::fetchVideoInfo(url); };
  EXPECT_TRUE(runTask(task(), 15000));
  return out;
}

// The title carries spaces to be trimmed. Two paragraphs mention cookies: the one about Grandma
// must stay, the consent notice must go although it stands inside the article. The script, nav and
// footer must leave no trace in the text.
const char* kArticle = R"(<html><head><title>  A Day Out </title><script>var x=1;</script></head><body>
<nav><p>Home | About</p></nav>
<article><h1>Walking the coast</h1>
<p>We set off early, before the fog had lifted from the harbour and the gulls were still asleep.</p>
<p>Grandma packed cookies for the trip, which we ate on the cliffs overlooking the bay at noon.</p>
<ul><li>Boots</li><li>Water</li></ul>
<p>We use cookies to improve your experience. Accept all</p>
</article>
<footer><p>Privacy Policy | Terms of Service</p></footer></body></html>)";

}  // namespace

// TearDown undoes what single tests set: the limit of 300 in ErrorsMapToMessages and the peer's
// address in VideoPages. Left in place, they would reach the tests that run later in the same
// process.
struct WebFetcherTest : ::testing::Test {
  corvelle::test::TempHome home;
  HttpPeer peer;
  void TearDown() override {
    WebContentFetcher::setTimeoutForTesting(0);
    YouTubeFetcher::setSiteBaseForTesting({});
  }
};

TEST_F(WebFetcherTest, ArticleTextTitleAndBoilerplate) {
  peer.server.Get("/a",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content(kArticle, "text/html"); });
  peer.start();
  const auto out = fetchPage(peer.url(QStringLiteral("/a")));
  // The streamed message is evaluated only when the assertion fails, so error is dereferenced just
  // where ok() was false.
  ASSERT_TRUE(out.ok()) << out.error->toStdString();
  EXPECT_EQ(out.fields.value(QStringLiteral("title")), QStringLiteral("A Day Out"));
  EXPECT_EQ(out.fields.value(QStringLiteral("url")), peer.url(QStringLiteral("/a")));
  // Heading, paragraphs and list items each become one block, parted by a blank line.
  EXPECT_EQ(
      out.fields.value(QStringLiteral("content")),
      QStringLiteral("Walking the coast\n\nWe set off early, before the fog had lifted from the harbour and the gulls "
                     "were still asleep.\n\nGrandma packed cookies for the trip, which we ate on the cliffs "
                     "overlooking the bay at noon.\n\nBoots\n\nWater"));
}

TEST_F(WebFetcherTest, ShortArticleFallsBackAndScriptOnlyPagesExplain) {
  // 97 characters of article text plus the two line feeds added: 99, under 100.
  const std::string shortArticle = "<html><body><header><p>Site header</p></header><article><p>" +
                                   std::string(97, 'x') +
                                   "</p></article><p>Outside text</p><aside><p>Ad</p></aside></body></html>";
  // 98 letters plus the two line feeds make exactly 100, which is enough for the article to stand
  // alone.
  const std::string exactArticle =
      "<html><body><article><p>" + std::string(98, 'y') + "</p></article><p>Outside</p></body></html>";
  // The handler holds a reference and runs on a server thread, so the string has to outlive the
  // fetches below.
  peer.server.Get("/short",
                  [&](const httplib::Request&, httplib::Response& res) { res.set_content(shortArticle, "text/html"); });
  peer.server.Get("/exact",
                  [&](const httplib::Request&, httplib::Response& res) { res.set_content(exactArticle, "text/html"); });
  peer.server.Get("/js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><script>render()</script></body></html>", "text/html");
  });
  peer.start();
  auto out = fetchPage(peer.url(QStringLiteral("/short")));
  // The fallback reads the whole body, yet still leaves out the header and the aside.
  EXPECT_EQ(out.fields.value(QStringLiteral("content")),
            QString(97, QLatin1Char('x')) + QStringLiteral("\n\nOutside text"));
  // Without a title element the host of the URL serves as the title.
  EXPECT_EQ(out.fields.value(QStringLiteral("title")), QStringLiteral("127.0.0.1"));
  out = fetchPage(peer.url(QStringLiteral("/exact")));
  EXPECT_EQ(out.fields.value(QStringLiteral("content")), QString(98, QLatin1Char('y')));
  out = fetchPage(peer.url(QStringLiteral("/js")));
  // The explanation arrives in the content field, where a reader would look for the page's text.
  EXPECT_TRUE(
      out.fields.value(QStringLiteral("content")).startsWith(QStringLiteral("Unable to extract readable content")));
}

TEST_F(WebFetcherTest, ErrorsMapToMessages) {
  peer.server.Get("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  peer.server.Get("/503", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  peer.server.Get("/418", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
  peer.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("<p>late</p>", "text/html");
  });
  // Over the cap, and said so; the size must not read as a server error.
  peer.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    // One byte over the cap, the smallest page that has to be refused.
    res.set_content(std::string(WebContentFetcher::kMaxPageBytes + 1, 'a'), "text/html");
  });
  peer.start();
  EXPECT_EQ(fetchPage(peer.url(QStringLiteral("/404"))).error,
            QStringLiteral("Page Not Found: The URL does not exist (404)"));
  EXPECT_EQ(fetchPage(peer.url(QStringLiteral("/503"))).error,
            QStringLiteral("Server Error: The website is experiencing issues"));
  // A status without a message of its own falls into the general one, which names the number.
  EXPECT_EQ(fetchPage(peer.url(QStringLiteral("/418"))).error,
            QStringLiteral("Failed to fetch web content: Failed to fetch page (Status: 418)"));
  const auto huge = fetchPage(peer.url(QStringLiteral("/huge")));
  EXPECT_EQ(huge.error, QStringLiteral("Failed to fetch web content: The page is too large (over 5 MB)"))
      << huge.fields.value(QStringLiteral("content")).size();
  // Set only now, so that the fetches above run under the usual limit. The handler sleeps 1500
  // milliseconds, well past it.
  WebContentFetcher::setTimeoutForTesting(300);
  EXPECT_EQ(fetchPage(peer.url(QStringLiteral("/slow"))).error,
            QStringLiteral("Request timed out: The server took too long to respond"));
  // A foreign scheme, no scheme at all, and a right scheme with an IPv6 bracket left open: the
  // last shows that checking the prefix alone is not enough.
  for (const char* bad : {"ftp://x.test/a", "example.com/page", "http://[::1"})
    EXPECT_EQ(fetchPage(QLatin1String(bad)).error, QStringLiteral("Invalid URL format. Please use http:// or https://"))
        << bad;
  // Nothing listens on the peer's port once it is stopped.
  const QString closed = peer.url(QStringLiteral("/gone"));
  // stop() ends the listening loop and the join waits until its thread is done, so the port is
  // closed before the fetch. Joining a thread that is not joinable would throw, hence the test
  // before it.
  peer.server.stop();
  if (peer.thread.joinable()) peer.thread.join();
  EXPECT_EQ(fetchPage(closed).error, QStringLiteral("Network error: Please check your internet connection"));
}

TEST_F(WebFetcherTest, CompressedPagesAreUnpackedUnderTheCap) {
  // Sent compressed although the request asked for the page as it is.
  const auto compressed = [](std::string body, const char* coding) {
    // The body is moved into the handler, which therefore owns it. The coding is kept as a bare
    // pointer, so callers have to pass a string literal.
    return [body = std::move(body), coding](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", coding);
      res.set_content(body, "text/html");
    };
  };
  peer.server.Get("/gzip", compressed(gzipped(kArticle), "gzip"));
  // 64 MB of blanks in a few tens of KB: over the cap once unpacked.
  peer.server.Get("/bomb", compressed(gzipped("<p>" + std::string(64 << 20, ' ') + "</p>"), "gzip"));
  // The first 40 bytes only: the stream breaks off before its end, and the part unpacked so far
  // must not pass for a page.
  peer.server.Get("/broken", compressed(gzipped(kArticle).substr(0, 40), "gzip"));
  // The body is plain text under a coding nobody knows. It has to fail like the broken stream
  // instead of being shown as it came.
  peer.server.Get("/unknown", compressed(kArticle, "zstd-like"));
  peer.start();
  const auto page = fetchPage(peer.url(QStringLiteral("/gzip")));
  ASSERT_TRUE(page.ok()) << page.error->toStdString();
  EXPECT_EQ(page.fields.value(QStringLiteral("title")), QStringLiteral("A Day Out"));
  EXPECT_TRUE(page.fields.value(QStringLiteral("content")).startsWith(QStringLiteral("Walking the coast\n\n")));
  // The same message as for a plain page that is too large, because the cap counts unpacked bytes.
  EXPECT_EQ(fetchPage(peer.url(QStringLiteral("/bomb"))).error,
            QStringLiteral("Failed to fetch web content: The page is too large (over 5 MB)"));
  for (const char* bad : {"/broken", "/unknown"})
    EXPECT_EQ(fetchPage(peer.url(QLatin1String(bad))).error,
              QStringLiteral("Network error: Please check your internet connection"))
        << bad;
}

TEST(ExtractPageText, NestedBlocksAreReadOnceAndTheTextIsCapped) {
  // 100 quotes inside one another: each piece of text once, in page order.
  std::string nested = "<html><body><article>";
  for (int i = 0; i < 100; ++i) nested += "<blockquote><p>level " + std::to_string(i) + " words words words</p>";
  for (int i = 0; i < 100; ++i) nested += "</blockquote>";
  nested += "</article></body></html>";
  const ExtractedPage page = extractPageText(QByteArray::fromStdString(nested));
  EXPECT_EQ(page.content.count(QStringLiteral("level 0 ")), 1);
  EXPECT_EQ(page.content.count(QStringLiteral("level 99 ")), 1);
  EXPECT_LT(page.content.indexOf(QStringLiteral("level 0 ")), page.content.indexOf(QStringLiteral("level 99 ")));
  // The longest piece has 26 characters. All 100 pieces with their blank lines come to 2788, under
  // the bound of 4000; reading every quote with all it contains would give 5050 pieces and break
  // it.
  EXPECT_LT(page.content.size(), 100 * 40);
  // A list item holding a paragraph is one piece of text, not two.
  const ExtractedPage item = extractPageText("<html><body><article><ul><li><p>" + QByteArray(120, 'z') +
                                             "</p></li></ul></article></body></html>");
  // Equality also rules out line feeds left over at either end.
  EXPECT_EQ(item.content, QString(120, QLatin1Char('z')));
  // A page of many paragraphs stops at the cap.
  QByteArray many = "<html><body>";
  const QByteArray paragraph = "<p>" + QByteArray(1000, 'w') + "</p>";
  for (int i = 0; i < 2000; ++i) many += paragraph;
  const ExtractedPage capped = extractPageText(many + "</body></html>");
  EXPECT_LE(capped.content.size(), WebContentFetcher::kMaxContentChars);
  // The page offers 2,000,000 letters. The lower bound shows that the text is cut near the cap and
  // not thrown away as a whole.
  EXPECT_GT(capped.content.size(), WebContentFetcher::kMaxContentChars / 2);
}

TEST(CleanPageText, OnlyShortNoticeLinesGo) {
  // Four line feeds shrink to two, the tabs and the space after b to one space, and the notice
  // line goes together with its line feed. The baking line has the word cookies too, but is no
  // notice.
  EXPECT_EQ(cleanPageText(QStringLiteral("a\n\n\n\n b\t\t c\nCookie settings\nBake the cookies for 12 minutes.")),
            QStringLiteral("a\n\n b c\nBake the cookies for 12 minutes."));
  // Names both cookies and a privacy policy; its length is what marks it as prose, so it must come
  // back unchanged.
  const QString longParagraph = QStringLiteral(
      "The history of the cookie is long: bakers in Persia made small test cakes to check their ovens, and over the "
      "centuries these became the treats we know, and our privacy policy on recipes is that we share them all freely.");
  EXPECT_EQ(cleanPageText(longParagraph), longParagraph);
}

TEST(VideoId, Patterns) {
  // The ID ends before & or ?, and the last address shows that the scheme may be missing.
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.youtube.com/watch?v=abc123&t=5", "abc123"},
      {"https://youtu.be/xyz789?si=q", "xyz789"},
      {"https://m.youtube.com/embed/emb1?rel=0", "emb1"},
      {"youtube.com/v/old1", "old1"},
  };
  for (const auto& [url, id] : cases)
    EXPECT_EQ(YouTubeFetcher::extractVideoId(QLatin1String(url)), QLatin1String(id)) << url;
  EXPECT_FALSE(YouTubeFetcher::extractVideoId(QStringLiteral("https://vimeo.com/123")).has_value());
}

TEST_F(WebFetcherTest, VideoPages) {
  peer.server.Get("/watch", [](const httplib::Request& req, httplib::Response& res) {
    // One route serves all cases, and the ID picks the page. The youtu.be links below arrive here
    // too, since the fetcher takes the ID out and asks for /watch on the base address.
    const auto v = req.get_param_value("v");
    if (v == "meta")
      res.set_content(R"(<html><head><title>T - YouTube</title><meta name="title" content=" Meta Title ">
<meta name="description" content="About it"></head></html>)",
                      "text/html");
    else if (v == "plain")
      res.set_content("<html><head><title>Only Title</title></head></html>", "text/html");
    else if (v == "bare")
      res.set_content("<html><body></body></html>", "text/html");
    else
      res.status = 403;
  });
  peer.start();
  // The address is taken after start(), like the other URLs of the peer.
  YouTubeFetcher::setSiteBaseForTesting(peer.url());
  auto out = fetchVideo(QStringLiteral("https://www.youtube.com/watch?v=meta"));
  ASSERT_TRUE(out.ok());
  // The meta tag wins over the title element and loses its outer spaces.
  EXPECT_EQ(out.fields.value(QStringLiteral("title")), QStringLiteral("Meta Title"));
  EXPECT_EQ(out.fields.value(QStringLiteral("description")), QStringLiteral("About it"));
  // Built from the ID alone; the page served above names no picture.
  EXPECT_EQ(out.fields.value(QStringLiteral("thumbnailUrl")),
            QStringLiteral("https://img.youtube.com/vi/meta/maxresdefault.jpg"));
  out = fetchVideo(QStringLiteral("https://youtu.be/plain"));
  EXPECT_EQ(out.fields.value(QStringLiteral("title")), QStringLiteral("Only Title"));
  EXPECT_EQ(out.fields.value(QStringLiteral("description")), QStringLiteral("No description available"));
  out = fetchVideo(QStringLiteral("https://youtu.be/bare"));
  EXPECT_EQ(out.fields.value(QStringLiteral("title")), QStringLiteral("YouTube Video"));
  // The ID blocked matches no branch of the handler and so gets the 403.
  EXPECT_EQ(fetchVideo(QStringLiteral("https://youtu.be/blocked")).error,
            QStringLiteral("Access Forbidden: YouTube blocked this request (403)"));
  // Only the beginning is compared, as the message goes on with the accepted forms.
  EXPECT_TRUE(fetchVideo(QStringLiteral("https://vimeo.com/1"))
                  .error->startsWith(QStringLiteral("Invalid YouTube URL format. Please use: ")));
}
