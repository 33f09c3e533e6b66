#include "conversation/web_content_fetcher.h"

#include "app_services/http_client.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <QCoroNetworkReply>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <functional>
#include <memory>

namespace corvelle::app {

namespace {

int& timeoutMs() {
  static int ms = 30000;
  return ms;
}

QString& siteBase() {
  static QString base;
  return base;
}

const QString kDefaultSiteBase = QStringLiteral("https://www.youtube.com");

// ---- the parsed document ----

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

Doc parseHtml(const QByteArray& html) {
  // Without a declared charset libxml2 would read the bytes as Latin-1; pages without one
  // are nearly always UTF-8.
  static const QRegularExpression declared(QStringLiteral("<meta[^>]+charset"),
                                           QRegularExpression::CaseInsensitiveOption);
  const bool hasCharset = declared.match(QString::fromLatin1(html.left(4096))).hasMatch();
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
  return Doc(htmlReadMemory(html.constData(), static_cast<int>(html.size()), nullptr, hasCharset ? nullptr : "UTF-8",
                            options));
}

QString nameOf(const xmlNode* node) { return QString::fromUtf8(reinterpret_cast<const char*>(node->name)).toLower(); }

QString attr(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return {};
  const QString out = QString::fromUtf8(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

bool hasAttr(const xmlNode* node, const char* name) {
  return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

QString textOf(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  if (!content) return {};
  const QString out = QString::fromUtf8(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return out;
}

using Match = std::function<bool(const xmlNode*)>;

// Elements from `first` and its following siblings, with their descendants, in document
// order, until `visit` answers false; false when it did.
bool walk(xmlNode* first, const std::function<bool(xmlNode*)>& visit) {
  for (xmlNode* node = first; node; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && !visit(node)) return false;
    if (node->children && !walk(node->children, visit)) return false;
  }
  return true;
}

xmlNode* firstMatch(xmlNode* root, const Match& match) {
  xmlNode* found = nullptr;
  walk(root, [&](xmlNode* node) {
    if (match(node)) {
      found = node;
      return false;
    }
    return true;
  });
  return found;
}

bool hasClass(const xmlNode* node, const QString& cls) {
  if (!hasAttr(node, "class")) return false;
  return attr(node, "class").split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).contains(cls);
}

Match tagIn(QStringList names) {
  return [names = std::move(names)](const xmlNode* node) { return names.contains(nameOf(node)); };
}

// Appends the trimmed text of each matching element under `root` (not `root` itself)
// followed by an empty line.
QString collect(xmlNode* root, const Match& match) {
  QString out;
  if (!root || !root->children) return out;
  walk(root->children, [&](xmlNode* node) {
    if (match(node)) {
      const QString text = textOf(node).trimmed();
      if (!text.isEmpty()) out += text + QStringLiteral("\n\n");
    }
    return true;
  });
  return out;
}

xmlNode* firstTitle(xmlDoc* doc) { return firstMatch(xmlDocGetRootElement(doc), tagIn({QStringLiteral("title")})); }

// ---- the request ----

struct HttpResult {
  int status = 0;
  QByteArray body;
  std::optional<QString> failure;  // text that the message rules read
};

QCoro::Task<HttpResult> get(QUrl url) {
  HttpResult result;
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // Uncompressed, so the byte cap counts what the page really is (no decompression surprises).
  request.setRawHeader("Accept-Encoding", "identity");
  QNetworkReply* reply = httpClient().get(request);
  QPointer<QNetworkReply> guard(reply);
  bool timedOut = false;
  bool tooLarge = false;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, reply, [&]() {
    timedOut = true;
    reply->abort();
  });
  timer.start(timeoutMs());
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
    result.failure = QStringLiteral("NetworkException: the request was dropped");
    co_return result;
  }
  reply->deleteLater();
  if (timedOut) {
    result.failure = QStringLiteral("Request timeout - please try again");
    co_return result;
  }
  if (tooLarge) {
    result.failure = QStringLiteral("The page is too large (over 5 MB)");
    co_return result;
  }
  // A body that arrives compressed is counted as it is read, after decompression.
  result.body = reply->readAll();
  if (tooLarge || result.body.size() > WebContentFetcher::kMaxPageBytes) {
    result.failure = QStringLiteral("The page is too large (over 5 MB)");
    co_return result;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    result.failure = QStringLiteral("NetworkException: ") + reply->errorString();
    co_return result;
  }
  result.status = status.toInt();
  // A status with a broken transfer is no page.
  if (result.status == 200 && reply->error() != QNetworkReply::NoError)
    result.failure = QStringLiteral("NetworkException: ") + reply->errorString();
  co_return result;
}

QString withoutExceptionPrefix(QString text) { return text.remove(QStringLiteral("Exception: ")); }

bool isNetworkFailure(const QString& failure) {
  return failure.contains(QLatin1String("SocketException")) || failure.contains(QLatin1String("NetworkException"));
}

QString pageMessage(const QString& failure) {
  if (isNetworkFailure(failure)) return QStringLiteral("Network error: Please check your internet connection");
  if (failure.contains(QLatin1String("timeout")))
    return QStringLiteral("Request timed out: The server took too long to respond");
  if (failure.contains(QLatin1String("Invalid URL"))) return failure;
  if (failure.contains(QLatin1String("403")))
    return QStringLiteral("Access Forbidden: The website blocked this request (403)");
  if (failure.contains(QLatin1String("404"))) return QStringLiteral("Page Not Found: The URL does not exist (404)");
  if (failure.contains(QLatin1String("500")) || failure.contains(QLatin1String("502")) ||
      failure.contains(QLatin1String("503")))
    return QStringLiteral("Server Error: The website is experiencing issues");
  return QStringLiteral("Failed to fetch web content: ") + withoutExceptionPrefix(failure);
}

QString videoMessage(const QString& failure) {
  if (isNetworkFailure(failure)) return QStringLiteral("Network error: Please check your internet connection");
  if (failure.contains(QLatin1String("timeout")))
    return QStringLiteral("Request timed out: The server took too long to respond");
  if (failure.contains(QLatin1String("Invalid YouTube URL"))) return failure;
  if (failure.contains(QLatin1String("403")))
    return QStringLiteral("Access Forbidden: YouTube blocked this request (403)");
  if (failure.contains(QLatin1String("404")))
    return QStringLiteral("Video Not Found: The video may be private or deleted (404)");
  return QStringLiteral("Failed to fetch YouTube video info: ") + withoutExceptionPrefix(failure);
}

FetchOutcome failed(QString message) {
  FetchOutcome out;
  out.error = std::move(message);
  return out;
}

}  // namespace

// ---- extraction ----

QString cleanPageText(const QString& input) {
  static const QRegularExpression blankRuns(QStringLiteral("\\n\\s*\\n\\s*\\n+"));
  static const QRegularExpression spaceRuns(QStringLiteral("[ \\t]+"));
  static const QRegularExpression policy(QStringLiteral("privacy policy|terms of service"),
                                         QRegularExpression::CaseInsensitiveOption);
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
    const bool shortLine = line.split(QLatin1Char(' '), Qt::SkipEmptyParts).size() <= 20;
    const bool notice = shortLine && (policy.match(line).hasMatch() || cookieNotice.match(line).hasMatch());
    if (!notice) kept << line;
  }
  text = kept.join(QLatin1Char('\n'));
  text.replace(blankRuns, QStringLiteral("\n\n"));
  return text.trimmed();
}

ExtractedPage extractPageText(const QByteArray& html) {
  ExtractedPage page;
  Doc doc = parseHtml(html);
  if (!doc) return page;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (auto* title = firstTitle(doc.get())) page.title = textOf(title).trimmed();

  const QList<Match> mainSelectors{
      tagIn({QStringLiteral("article")}),
      tagIn({QStringLiteral("main")}),
      [](const xmlNode* n) { return attr(n, "role") == QLatin1String("main"); },
      [](const xmlNode* n) { return hasClass(n, QStringLiteral("article-content")); },
      [](const xmlNode* n) { return hasClass(n, QStringLiteral("post-content")); },
      [](const xmlNode* n) { return hasClass(n, QStringLiteral("entry-content")); },
      [](const xmlNode* n) { return attr(n, "id") == QLatin1String("content"); },
  };
  const Match blocks = tagIn({QStringLiteral("p"), QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("h3"),
                              QStringLiteral("h4"), QStringLiteral("h5"), QStringLiteral("h6"), QStringLiteral("li"),
                              QStringLiteral("blockquote")});
  QString content;
  for (const auto& selector : mainSelectors) {
    if (xmlNode* main = firstMatch(root, selector)) {
      content = collect(main, blocks);
      break;
    }
  }

  if (content.size() < 100) {
    const Match chrome = tagIn({QStringLiteral("script"), QStringLiteral("style"), QStringLiteral("nav"),
                                QStringLiteral("header"), QStringLiteral("footer"), QStringLiteral("aside")});
    QList<xmlNode*> doomed;
    walk(root, [&](xmlNode* node) {
      if (chrome(node)) doomed << node;
      return true;
    });
    // Outer elements first; an inner one goes with its outer one.
    for (xmlNode* node : doomed) {
      bool insideDoomed = false;
      for (xmlNode* up = node->parent; up; up = up->parent)
        if (doomed.contains(up)) insideDoomed = true;
      if (insideDoomed) continue;
      xmlUnlinkNode(node);
      xmlFreeNode(node);
    }
    const Match fallback =
        tagIn({QStringLiteral("p"), QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("h3"),
               QStringLiteral("h4"), QStringLiteral("h5"), QStringLiteral("h6"), QStringLiteral("li")});
    xmlNode fakeParent{};
    fakeParent.children = xmlDocGetRootElement(doc.get());
    content = collect(&fakeParent, fallback);
  }
  page.content = cleanPageText(content);
  return page;
}

VideoPageInfo extractVideoPageInfo(const QByteArray& html) {
  VideoPageInfo info;
  Doc doc = parseHtml(html);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  const auto meta = [&](const char* name) -> xmlNode* {
    return firstMatch(root, [name](const xmlNode* n) {
      return nameOf(n) == QLatin1String("meta") && attr(n, "name") == QLatin1String(name);
    });
  };
  if (xmlNode* m = root ? meta("title") : nullptr)
    info.title = attr(m, "content");
  else if (xmlNode* t = doc ? firstTitle(doc.get()) : nullptr)
    info.title = textOf(t);
  else
    info.title = QStringLiteral("YouTube Video");
  if (xmlNode* m = root ? meta("description") : nullptr)
    info.description = attr(m, "content");
  else
    info.description = QStringLiteral("No description available");
  info.title = info.title.trimmed();
  info.description = info.description.trimmed();
  return info;
}

// ---- fetchers ----

void WebContentFetcher::setTimeoutForTesting(int ms) { timeoutMs() = ms > 0 ? ms : 30000; }

QCoro::Task<FetchOutcome> WebContentFetcher::fetchWebContent(QString address) {
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || !url.scheme().startsWith(QLatin1String("http")))
    co_return failed(QStringLiteral("Invalid URL format. Please use http:// or https://"));
  const HttpResult got = co_await get(url);
  if (got.failure) co_return failed(pageMessage(*got.failure));
  if (got.status != 200)
    co_return failed(pageMessage(QStringLiteral("Failed to fetch page (Status: %1)").arg(got.status)));
  const ExtractedPage page = extractPageText(got.body);
  FetchOutcome out;
  out.fields.insert(QStringLiteral("title"), page.title.isEmpty() ? url.host() : page.title);
  out.fields.insert(
      QStringLiteral("content"),
      page.content.isEmpty()
          ? QStringLiteral("Unable to extract readable content from this page. The page may use JavaScript "
                           "to load content or have restricted access.")
          : page.content);
  out.fields.insert(QStringLiteral("url"), address);
  co_return out;
}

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
  if (!id)
    co_return failed(
        QStringLiteral("Invalid YouTube URL format. Please use: https://www.youtube.com/watch?v=VIDEO_ID "
                       "or https://youtu.be/VIDEO_ID"));
  QUrl url((siteBase().isEmpty() ? kDefaultSiteBase : siteBase()) + QStringLiteral("/watch"));
  url.setQuery(QStringLiteral("v=") + QString::fromLatin1(QUrl::toPercentEncoding(*id)));
  const HttpResult got = co_await get(url);
  if (got.failure) co_return failed(videoMessage(*got.failure));
  if (got.status != 200)
    co_return failed(videoMessage(QStringLiteral("Failed to fetch video information (Status: %1)").arg(got.status)));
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
