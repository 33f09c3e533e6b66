#include "startup/page_context_wiring.h"

#include "app_services/http_client.h"
#include "chat_turns/sender.h"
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
  request.setTransferTimeout(kPageTimeoutMs);
  std::unique_ptr<QNetworkReply> reply(httpClient().get(request));
  co_await reply.get();
  if (reply->error() != QNetworkReply::NoError) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return std::nullopt;
  QString text = QString::fromUtf8(reply->readAll());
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
