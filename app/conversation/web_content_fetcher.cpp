/*
 * Downloads web pages and video watch pages and reduces them to named text fields or one localised
 * error message. Both fetchers check the address, await the shared get(), turn a failure or a
 * status other than 200 into a message, and pass the body to an extractor. get() enforces the
 * time-out and the size cap and undoes any content encoding, so the extractors see decoded bytes
 * only. Article text is gathered block by block and then cleaned of notice lines, while videos
 * need just their title and description. The time-out and the site base are process-wide settings.
 */
#include "conversation/web_content_fetcher.h"

#include "app_services/html_document.h"
#include "app_services/http_client.h"
#include "l10n/gen/app_localizations.h"
#include "local_api/content_decoding.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <QCoroNetworkReply>

#include <optional>

namespace corvelle::app {

namespace {

// Returned by reference so the test setter can write it. get() reads it when it starts its timer,
// so a change affects later requests only.
int& timeoutMs() {
  static int ms = 30000;
  return ms;
}

QString& siteBase() {
  static QString base;
  return base;
}

const QString kDefaultSiteBase = QStringLiteral("https://www.youtube.com");

// The elements whose text makes up a page's readable text.
const QSet<QString>& blockTags() {
  static const QSet<QString> tags{QStringLiteral("p"),  QStringLiteral("h1"), QStringLiteral("h2"),
                                  QStringLiteral("h3"), QStringLiteral("h4"), QStringLiteral("h5"),
                                  QStringLiteral("h6"), QStringLiteral("li"), QStringLiteral("blockquote")};
  return tags;
}
// Without blockquote, collect() descends into a quote and takes the paragraphs or list items
// inside it, while text placed directly in the quote is skipped.
const QSet<QString>& fallbackBlockTags() {
  static const QSet<QString> tags = [] {
    QSet<QString> t = blockTags();
    t.remove(QStringLiteral("blockquote"));
    return t;
  }();
  return tags;
}

// The trimmed text of each element of `tags` below `root` that no other such element holds,
// in document order, each followed by an empty line. An element inside one already taken
// is part of its text, so each piece of the page is read once; the text stops at the cap.
QString collect(const HtmlNode& root, const QSet<QString>& tags) {
  QString out;
  std::vector<HtmlNode> pending;  // the next element last
  // Children go on in reverse because the walk pops from the back: a, b, c are pushed as c, b, a,
  // and a comes off first. An explicit stack also keeps deeply nested pages from exhausting the
  // call stack.
  const auto pushChildren = [&pending](const HtmlNode& node) {
    const auto children = node.children();
    pending.insert(pending.end(), children.rbegin(), children.rend());
  };
  pushChildren(root);
  // The cap is tested between elements, so one long block can overshoot it; the cut after the loop
  // trims the rest.
  while (!pending.empty() && out.size() < WebContentFetcher::kMaxContentChars) {
    const HtmlNode node = pending.back();
    pending.pop_back();
    if (!tags.contains(node.tagName())) {
      pushChildren(node);
      continue;
    }
    const QString text = node.text().trimmed();
    if (!text.isEmpty()) out += text + QStringLiteral("\n\n");
  }
  if (out.size() > WebContentFetcher::kMaxContentChars) {
    qsizetype cut = WebContentFetcher::kMaxContentChars;
    // A high surrogate in the last kept place would lose its partner, so the pair is dropped whole
    // and the text ends one unit short of the cap.
    if (out.at(cut - 1).isHighSurrogate()) --cut;
    out.truncate(cut);
  }
  return out;
}

// ---- the request ----

}  // namespace

// On any result but Ok the body comes back empty, so a caller can't use a partial page by mistake.
PageBodyStatus decodePageBody(QByteArray& body, const QByteArray& contentEncoding, qint64 maxBytes) {
  std::vector<std::string> items;
  // Codings are comma-separated; blanks are dropped, so "gzip, , br" gives two items and an empty
  // header gives none.
  for (const QByteArray& item : contentEncoding.split(',')) {
    const QByteArray name = item.trimmed();
    if (!name.isEmpty()) items.push_back(name.toStdString());
  }
  const auto codings = local_api::parseContentEncoding(items);
  if (!codings) {
    body.clear();
    return PageBodyStatus::Invalid;
  }
  // Nothing to undo, so only the size is checked; a body of exactly maxBytes passes.
  if (codings->empty()) {
    if (body.size() <= maxBytes) return PageBodyStatus::Ok;
    body.clear();
    return PageBodyStatus::TooLarge;
  }
  std::string bytes = body.toStdString();
  // Cleared before decoding, which leaves the failure paths with nothing more to do and avoids
  // holding a second copy of the page.
  body.clear();
  // A negative limit is raised to 0 first, as the cast to an unsigned type would turn it into a
  // huge one.
  switch (local_api::decodeContent(bytes, *codings, static_cast<std::size_t>(std::max<qint64>(0, maxBytes)))) {
    case local_api::DecodeStatus::Ok:
      body = QByteArray::fromStdString(bytes);
      return PageBodyStatus::Ok;
    case local_api::DecodeStatus::TooLarge:
      return PageBodyStatus::TooLarge;
    case local_api::DecodeStatus::Invalid:
      break;
  }
  return PageBodyStatus::Invalid;
}

namespace {

// Why a request gave no usable page. It has to be checked before the status, which stays 0 on most
// of these paths.
enum class Failure { None, Network, Timeout, TooLarge };

struct HttpResult {
  int status = 0;
  QByteArray body;
  Failure failure = Failure::None;
};

// Takes the URL by value: a coroutine's reference parameter could dangle once the caller has moved
// on during the await. Problems are reported through HttpResult::failure.
QCoro::Task<HttpResult> get(QUrl url) {
  HttpResult result;
  QNetworkRequest request(url);
  // Follows redirects, but not from https down to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // Uncompressed, so the byte cap counts what the page really is (no decompression surprises).
  request.setRawHeader("Accept-Encoding", "identity");
  QNetworkReply* reply = httpClient().get(request);
  // Becomes null if the reply is destroyed during the await; nothing may touch the reply before
  // this is checked.
  QPointer<QNetworkReply> guard(reply);
  bool timedOut = false;
  bool tooLarge = false;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, reply, [&]() {
    // The flag is set before abort(), because abort() emits finished(), which can resume the
    // coroutine; it must then find the reason in place.
    timedOut = true;
    reply->abort();
  });
  // One limit for the whole exchange, redirects and body included; arriving data does not restart
  // it.
  timer.start(timeoutMs());
  // Stops an oversized download early. An announced length can end it before the body arrives;
  // without that header the value reads as 0 and the buffered bytes decide. They add up to the
  // full amount received because nothing is read until the end.
  const auto checkSize = [&]() {
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (announced > WebContentFetcher::kMaxPageBytes || reply->bytesAvailable() > WebContentFetcher::kMaxPageBytes) {
      tooLarge = true;
      reply->abort();
    }
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, checkSize);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, checkSize);
  co_await reply;
  timer.stop();
  if (!guard) {
    result.failure = Failure::Network;
    co_return result;
  }
  reply->deleteLater();
  // Tested before the body is read, so a page cut off by the timer is reported as a time-out
  // rather than used in part.
  if (timedOut) {
    result.failure = Failure::Timeout;
    co_return result;
  }
  if (!tooLarge) result.body = reply->readAll();
  // The size is checked again on what was actually read, whatever the signals reported.
  if (tooLarge || result.body.size() > WebContentFetcher::kMaxPageBytes) {
    result.failure = Failure::TooLarge;
    result.body.clear();
    co_return result;
  }
  // A server may compress although it was asked not to: the page is what it unpacks to, under
  // the same cap.
  switch (decodePageBody(result.body, reply->rawHeader("Content-Encoding"), WebContentFetcher::kMaxPageBytes)) {
    case PageBodyStatus::Ok:
      break;
    case PageBodyStatus::TooLarge:
      result.failure = Failure::TooLarge;
      co_return result;
    // A body that cannot be decoded is shown to the person as a network error.
    case PageBodyStatus::Invalid:
      result.failure = Failure::Network;
      co_return result;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status means no HTTP answer came, for example when the host could not be resolved or
  // refused the connection.
  if (!status.isValid()) {
    result.failure = Failure::Network;
    co_return result;
  }
  // Qt also sets an error for answers such as 404. Those keep Failure::None so that the message
  // can be chosen by status; only a 200 is checked for a transfer error.
  result.status = status.toInt();
  // A status with a broken transfer is no page.
  if (result.status == 200 && reply->error() != QNetworkReply::NoError) result.failure = Failure::Network;
  co_return result;
}

// The message for a request that failed before any status, shared by pages and videos;
// `failedWith` wraps the reason of a body over the cap. None when the request got a status.
template <typename Wrap>
std::optional<QString> transportMessage(const HttpResult& got, Wrap failedWith) {
  const auto& l = AppLocalizations::current();
  switch (got.failure) {
    case Failure::Network:
      return l.columnFetchNetworkError();
    case Failure::Timeout:
      return l.columnFetchTimedOut();
    case Failure::TooLarge:
      // The only reason that is wrapped, as the sentence around it differs between pages and
      // videos.
      return failedWith(l.columnFetchTooLarge());
    case Failure::None:
      break;
  }
  return std::nullopt;
}

// The message for a page that could not be fetched: a failed request, or a status other than 200.
QString pageMessage(const HttpResult& got) {
  const auto& l = AppLocalizations::current();
  if (auto message = transportMessage(got, [&l](const QString& why) { return l.columnFetchPageFailed(why); }))
    return *message;
  switch (got.status) {
    case 403:
      return l.columnFetchForbidden();
    case 404:
      return l.columnFetchPageNotFound();
    case 500:
    case 502:
    case 503:
      return l.columnFetchServerError();
    default:
      return l.columnFetchPageFailed(l.columnFetchPageStatus(QString::number(got.status)));
  }
}

// Like pageMessage with the video texts, except that server errors such as 500 have no wording of
// their own and show their number.
QString videoMessage(const HttpResult& got) {
  const auto& l = AppLocalizations::current();
  if (auto message = transportMessage(got, [&l](const QString& why) { return l.columnVideoFailed(why); }))
    return *message;
  switch (got.status) {
    case 403:
      return l.columnVideoForbidden();
    case 404:
      return l.columnVideoNotFound();
    default:
      return l.columnVideoFailed(l.columnVideoStatus(QString::number(got.status)));
  }
}

// Setting the error is what makes ok() false; the fields stay empty.
FetchOutcome failed(QString message) {
  FetchOutcome out;
  out.error = std::move(message);
  return out;
}

}  // namespace

// ---- extraction ----

QString cleanPageText(const QString& input) {
  // Needs at least three line breaks, with or without spaces between them, so a single empty line
  // between paragraphs is left alone.
  static const QRegularExpression blankRuns(QStringLiteral("\\n\\s*\\n\\s*\\n+"));
  static const QRegularExpression spaceRuns(QStringLiteral("[ \\t]+"));
  static const QRegularExpression policy(QStringLiteral("privacy policy|terms of service"),
                                         QRegularExpression::CaseInsensitiveOption);
  // The word cookie alone is not enough unless it is the whole line: "We use cookies" and "Cookie
  // policy" match, "Chocolate cookies recipe" does not.
  static const QRegularExpression cookieNotice(
      QStringLiteral("\\bcookies?\\b.*\\b(accept|consent|policy|settings|preferences|agree|allow|reject)\\b|"
                     "\\b(we|this site|our site|website|site)\\b.*\\b(use|uses)\\b.*\\bcookies?\\b|^\\W*cookies?\\W*$"),
      QRegularExpression::CaseInsensitiveOption);
  QString text = input;
  text.replace(blankRuns, QStringLiteral("\n\n"));
  text.replace(spaceRuns, QStringLiteral(" "));
  // Only short notice lines go; a paragraph that mentions cookies keeps every word.
  QStringList kept;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    // A line of 20 words can still be dropped, one of 21 is kept. Empty lines match neither
    // pattern and stay as paragraph breaks.
    const bool shortLine = line.split(QLatin1Char(' '), Qt::SkipEmptyParts).size() <= 20;
    const bool notice = shortLine && (policy.match(line).hasMatch() || cookieNotice.match(line).hasMatch());
    if (!notice) kept << line;
  }
  text = kept.join(QLatin1Char('\n'));
  // Dropping a line joins the blank lines around it: "a", "Cookie policy" and "b" set apart by
  // empty lines leave three breaks between a and b, which are folded to two again.
  text.replace(blankRuns, QStringLiteral("\n\n"));
  return text.trimmed();
}

// Input that does not parse gives an empty title and content, which fetchWebContent replaces with
// the host name and a notice.
ExtractedPage extractPageText(const QByteArray& html) {
  ExtractedPage page;
  HtmlDocument doc = HtmlDocument::parse(html);
  if (!doc.isValid()) return page;
  page.title = doc.title();

  // The first article-like element, tried in this order.
  static const QStringList mainSelectors{
      QStringLiteral("article"),          QStringLiteral("main"),          QStringLiteral("[role=main]"),
      QStringLiteral(".article-content"), QStringLiteral(".post-content"), QStringLiteral(".entry-content"),
      QStringLiteral("#content"),
  };
  QString content;
  for (const QString& selector : mainSelectors) {
    if (const HtmlNode main = doc.selectFirst(selector)) {
      content = collect(main, blockTags());
      // The first selector that matches ends the search, even if its element holds little text;
      // the length check below then decides.
      break;
    }
  }

  // Counted before cleaning, with the blank lines between blocks included. The fallback text
  // replaces the short text rather than adding to it.
  if (content.size() < 100) {
    // Too little: the whole page's text, without scripts, styles and the site's chrome.
    doc.removeAll(QStringLiteral("script, style, nav, header, footer, aside"));
    // removeAll has changed the document by now, so this must come after the main element has been
    // read.
    content = collect(doc.root(), fallbackBlockTags());
  }
  page.content = cleanPageText(content);
  return page;
}

// The presence of an element picks the source, not its value: a meta element with empty content
// leaves the field empty instead of moving on to the next choice.
VideoPageInfo extractVideoPageInfo(const QByteArray& html) {
  VideoPageInfo info;
  const HtmlDocument doc = HtmlDocument::parse(html);
  if (const HtmlNode meta = doc.selectFirst(QStringLiteral("meta[name=title]")))
    info.title = meta.attribute(QStringLiteral("content"));
  else if (const HtmlNode title = doc.selectFirst(QStringLiteral("title")))
    info.title = title.text();
  else
    info.title = AppLocalizations::current().columnVideoDefaultTitle();
  if (const HtmlNode meta = doc.selectFirst(QStringLiteral("meta[name=description]")))
    info.description = meta.attribute(QStringLiteral("content"));
  else
    info.description = AppLocalizations::current().columnVideoNoDescription();
  info.title = info.title.trimmed();
  info.description = info.description.trimmed();
  return info;
}

// ---- fetchers ----

void WebContentFetcher::setTimeoutForTesting(int ms) { timeoutMs() = ms > 0 ? ms : 30000; }

QCoro::Task<FetchOutcome> WebContentFetcher::fetchWebContent(QString address) {
  // Strict parsing rejects a malformed address instead of repairing it. The scheme test then turns
  // away addresses such as ftp: or file: before a request is made.
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || !url.scheme().startsWith(QLatin1String("http")))
    co_return failed(AppLocalizations::current().columnFetchInvalidUrl());
  const HttpResult got = co_await get(url);
  if (got.failure != Failure::None || got.status != 200) co_return failed(pageMessage(got));
  const ExtractedPage page = extractPageText(got.body);
  FetchOutcome out;
  out.fields.insert(QStringLiteral("title"), page.title.isEmpty() ? url.host() : page.title);
  out.fields.insert(QStringLiteral("content"),
                    page.content.isEmpty() ? AppLocalizations::current().columnFetchNoReadableContent() : page.content);
  // The address as it was asked for, not the one a redirect led to.
  out.fields.insert(QStringLiteral("url"), address);
  co_return out;
}

// Tries each address form in turn and returns the first capture: both
// "youtube.com/watch?v=abc123&t=5" and "youtu.be/abc123?t=5" give "abc123". The patterns are not
// anchored, so scheme and subdomain don't matter.
std::optional<QString> YouTubeFetcher::extractVideoId(const QString& address) {
  static const QList<QRegularExpression> patterns{
      QRegularExpression(QStringLiteral("youtube\\.com/watch\\?v=([^&]+)")),
      QRegularExpression(QStringLiteral("youtu\\.be/([^?]+)")),
      QRegularExpression(QStringLiteral("youtube\\.com/embed/([^?]+)")),
      QRegularExpression(QStringLiteral("youtube\\.com/v/([^?]+)")),
  };
  for (const auto& pattern : patterns) {
    const auto match = pattern.match(address);
    if (match.hasMatch()) return match.captured(1);
  }
  return std::nullopt;
}

void YouTubeFetcher::setSiteBaseForTesting(const QString& base) { siteBase() = base; }

QCoro::Task<FetchOutcome> YouTubeFetcher::fetchVideoInfo(QString address) {
  const auto id = extractVideoId(address);
  if (!id) co_return failed(AppLocalizations::current().columnVideoInvalidUrl());
  QUrl url((siteBase().isEmpty() ? kDefaultSiteBase : siteBase()) + QStringLiteral("/watch"));
  // Encoded so that a character such as # stays part of the id ("a#b" becomes "a%23b") and cannot
  // end the query.
  url.setQuery(QStringLiteral("v=") + QString::fromLatin1(QUrl::toPercentEncoding(*id)));
  const HttpResult got = co_await get(url);
  if (got.failure != Failure::None || got.status != 200) co_return failed(videoMessage(got));
  const VideoPageInfo info = extractVideoPageInfo(got.body);
  FetchOutcome out;
  out.fields.insert(QStringLiteral("title"), info.title);
  out.fields.insert(QStringLiteral("description"), info.description);
  out.fields.insert(QStringLiteral("videoId"), *id);
  out.fields.insert(QStringLiteral("url"), address);
  out.fields.insert(QStringLiteral("thumbnailUrl"),
                    QStringLiteral("https://img.youtube.com/vi/") + *id + QStringLiteral("/maxresdefault.jpg"));
  co_return out;
}

}  // namespace corvelle::app
