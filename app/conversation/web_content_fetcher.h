#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QMap>
#include <QString>

#include <optional>

namespace corvelle::app {

// The readable text of an HTML page: the first article-like element's paragraphs, or the
// whole page's when that gives too little, cleaned of boilerplate lines.
struct ExtractedPage {
  QString title;    // empty when the page has no title element
  QString content;  // cleaned; empty when nothing readable was found
};
ExtractedPage extractPageText(const QByteArray& html);

// Whitespace runs folded, blank-line runs cut to one empty line, short cookie and policy
// lines dropped, trimmed.
QString cleanPageText(const QString& text);

// The title and description of a video's watch page (meta elements, then the title).
struct VideoPageInfo {
  QString title;
  QString description;
};
VideoPageInfo extractVideoPageInfo(const QByteArray& html);

// A page body with the server's Content-Encoding undone (gzip, deflate, br; "identity" or
// none leaves it as it is). Never more than `maxBytes` come out: a larger or broken body, or
// a coding not known here, is cleared and says so.
enum class PageBodyStatus { Ok, TooLarge, Invalid };
PageBodyStatus decodePageBody(QByteArray& body, const QByteArray& contentEncoding, qint64 maxBytes);

// A fetch's result: the fields, or one message for the person.
struct FetchOutcome {
  QMap<QString, QString> fields;
  std::optional<QString> error;
  bool ok() const { return !error.has_value(); }
};

// Downloads a page (GET, 30 s, at most kMaxPageBytes) and extracts its text:
// "title", "content" and "url".
class WebContentFetcher {
 public:
  static constexpr qint64 kMaxPageBytes = 5 * 1024 * 1024;
  // The most readable text taken from one page, in UTF-16 units.
  static constexpr qsizetype kMaxContentChars = 1024 * 1024;
  static QCoro::Task<FetchOutcome> fetchWebContent(QString address);
  // Tests shorten the time-out.
  static void setTimeoutForTesting(int ms);
};

// Reads a video's title and description from its watch page: "title", "description",
// "videoId", "url" and "thumbnailUrl".
class YouTubeFetcher {
 public:
  static std::optional<QString> extractVideoId(const QString& address);
  static QCoro::Task<FetchOutcome> fetchVideoInfo(QString address);
  // The watch page's site (tests point it at a local server); empty restores the default.
  static void setSiteBaseForTesting(const QString& base);
};

}  // namespace corvelle::app
