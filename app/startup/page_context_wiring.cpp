#include "startup/page_context_wiring.h"

#include "app_services/http_client.h"
#include "chat_turns/sender.h"
#include "conversation/web_content_fetcher.h"
#include "platform/preferences.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

namespace corvelle::app {

namespace {

constexpr qsizetype kPageLimit = 12000;
constexpr int kPageTimeoutMs = 8000;

}  // namespace

QString pageReaderBaseUrl() {
  QString base;
  if (platform::Preferences::isOpen())
    base =
        platform::Preferences::instance().getString(QStringLiteral("chat.page_reader_base_url"), QString()).trimmed();
  if (base.isEmpty()) base = QStringLiteral("https://r.jina.ai/");
  return base;
}

QCoro::Task<std::optional<QString>> fetchPageContext(QString url) {
  const QUrl address(pageReaderBaseUrl() + url);
  if (!address.isValid()) co_return std::nullopt;
  QNetworkRequest request(address);
  request.setRawHeader("Accept", "text/plain");
  // Unpacked here, under the page cap, whatever the reader sends.
  request.setRawHeader("Accept-Encoding", "identity");
  request.setTransferTimeout(kPageTimeoutMs);
  std::unique_ptr<QNetworkReply> reply(httpClient().get(request));
  bool tooLarge = false;
  const auto checkSize = [&reply, &tooLarge] {
    if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > WebContentFetcher::kMaxPageBytes ||
        reply->bytesAvailable() > WebContentFetcher::kMaxPageBytes) {
      tooLarge = true;
      reply->abort();
    }
  };
  QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), checkSize);
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), checkSize);
  co_await reply.get();
  if (tooLarge || reply->error() != QNetworkReply::NoError) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return std::nullopt;
  QByteArray body = reply->readAll();
  if (decodePageBody(body, reply->rawHeader("Content-Encoding"), WebContentFetcher::kMaxPageBytes) !=
      PageBodyStatus::Ok)
    co_return std::nullopt;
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

}  // namespace corvelle::app
