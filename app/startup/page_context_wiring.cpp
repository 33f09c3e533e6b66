#include "startup/page_context_wiring.h"

#include "app_services/http_client.h"
#include "chat_turns/sender.h"
#include "conversation/web_content_fetcher.h"
#include "knowledge/rag_manager.h"
#include "platform/preferences.h"
#include "shell/sidebar/chat_knowledge_base.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace corvelle::app {

namespace {

constexpr qsizetype kPageLimit = 12000;
int pageTimeoutMs = 8000;
// A plain body is read no further than this: more than enough UTF-8 for kPageLimit units.
constexpr qint64 kPlainByteCap = 4 * (kPageLimit + 1);

}  // namespace

void setPageReaderTimeoutForTesting(int ms) { pageTimeoutMs = ms > 0 ? ms : 8000; }

QString pageReaderBaseUrl() {
  QString base;
  if (platform::Preferences::isOpen())
    base =
        platform::Preferences::instance().getString(QStringLiteral("chat.page_reader_base_url"), QString()).trimmed();
  return base;
}

QCoro::Task<std::optional<QString>> fetchPageContext(QString url) {
  // No reader chosen: no page leaves the machine.
  const QString base = pageReaderBaseUrl();
  if (base.isEmpty()) co_return std::nullopt;
  const QUrl address(base + url);
  if (!address.isValid()) co_return std::nullopt;
  QNetworkRequest request(address);
  request.setRawHeader("Accept", "text/plain");
  // Unpacked here, under the page cap, whatever the reader sends.
  request.setRawHeader("Accept-Encoding", "identity");
  request.setTransferTimeout(pageTimeoutMs);
  // Freed from the event loop: an abort below can finish the reply, and so resume and end this
  // coroutine, from inside the reply's own readyRead or the deadline's timeout.
  const auto later = [](QNetworkReply* r) { r->deleteLater(); };
  std::unique_ptr<QNetworkReply, decltype(later)> reply(httpClient().get(request), later);
  // The transfer time-out restarts with every byte: a reader that trickles would hold the turn
  // for as long as it likes, so the whole answer has one deadline.
  bool late = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&late, &reply] {
    late = true;
    reply->abort();
  });
  deadline.start(pageTimeoutMs);
  bool tooLarge = false;
  bool capped = false;
  QByteArray plain;
  const auto checkSize = [&reply, &tooLarge, &capped, &plain] {
    if (reply->rawHeader("Content-Encoding").isEmpty() &&
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
      // Plain text: keep what the cut needs and stop reading there.
      plain += reply->read(kPlainByteCap - plain.size());
      if (plain.size() >= kPlainByteCap && !capped) {
        capped = true;
        reply->abort();
      }
      return;
    }
    if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > WebContentFetcher::kMaxPageBytes ||
        reply->bytesAvailable() > WebContentFetcher::kMaxPageBytes) {
      tooLarge = true;
      reply->abort();
    }
  };
  QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), checkSize);
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), checkSize);
  co_await reply.get();
  deadline.stop();
  if (late || tooLarge || (!capped && reply->error() != QNetworkReply::NoError)) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return std::nullopt;
  QByteArray body;
  if (reply->rawHeader("Content-Encoding").isEmpty()) {
    body = plain + reply->read(kPlainByteCap - plain.size());
  } else {
    body = reply->readAll();
    if (decodePageBody(body, reply->rawHeader("Content-Encoding"), WebContentFetcher::kMaxPageBytes) !=
        PageBodyStatus::Ok)
      co_return std::nullopt;
  }
  QString text = QString::fromUtf8(body);
  if (text.size() > kPageLimit) {
    qsizetype cut = kPageLimit;
    if (text.at(cut - 1).isHighSurrogate()) --cut;  // never half a character
    text = text.left(cut) + QStringLiteral("\n\n[Content truncated]");
  }
  co_return text;
}

void wirePageContext() {
  sender::setPageFetcher([](QString url) -> QCoro::Task<std::optional<QString>> {
    auto fetching = fetchPageContext(std::move(url));
    co_return co_await std::move(fetching);
  });
}

void wireKnowledgeBases() {
  knowledgeBasePort().knowledgeBases = []() {
    QList<KnowledgeBaseInfo> out;
    for (const KnowledgeBase& base : RAGManager::getKnowledgeBases())
      out.append(KnowledgeBaseInfo{base.id, base.name, base.icon, base.color, int(base.documentCount)});
    return out;
  };
}

}  // namespace corvelle::app
