/*
 * Publishes one result: the run record is built, converted to Qt's variant types and passed to a
 * callable, and its answer becomes an outcome with a text to show. The callable is either the one
 * given at construction or one made on the spot around the cloud back end. Exceptions from the
 * call end as notPublished.
 */
#include "benchmarks/benchmark_publish_service.h"

#include "benchmarks/benchmark_export.h"
#include "cloud_services/cloud_backend.h"
#include "l10n/gen/app_localizations.h"

#include <QJsonDocument>

namespace corvelle::app {

namespace {

const AppLocalizations& publishTexts() { return AppLocalizations::current(); }

BenchmarkPublishOutcome publishRefused(const QString& reason) {
  return {BenchmarkPublishOutcome::Kind::notPublished, publishTexts().benchNotPublished(reason)};
}

}  // namespace

BenchmarkPublishService::BenchmarkPublishService(BenchmarkCallable callable) : _callable(std::move(callable)) {}

nlohmann::ordered_json BenchmarkPublishService::payloadFor(const BenchmarkResult& result,
                                                           const QString& appVersion) const {
  return benchmarkRunJson(result, appVersion, QString::fromLatin1(kProvenanceCommunity));
}

// The arguments are taken by value because the coroutine may still need them after its caller has
// moved on.
QCoro::Task<BenchmarkPublishOutcome> BenchmarkPublishService::publish(BenchmarkResult result,
                                                                      QString appVersion) const {
  // The copy lives in the coroutine's frame and so outlasts the wait, even if the service is
  // destroyed meanwhile.
  BenchmarkCallable call = _callable;
  if (!call) {
    if (!CloudBackend::instance()) co_return publishRefused(publishTexts().benchCloudNotLinked());
    call = [](QString name, QVariantMap data) -> QCoro::Task<QVariantMap> {
      // The back end is looked up again when the call runs, so no pointer is kept from the check
      // above; the throw ends in the handlers below.
      CloudBackend* backend = CloudBackend::instance();
      if (!backend) throw std::runtime_error(publishTexts().benchCloudNotLinked().toStdString());
      co_return co_await backend->callFunctionForData(std::move(name), std::move(data));
    };
  }
  // The wire form is the back end's; the map carries the record's values.
  const QByteArray text = QByteArray::fromStdString(payloadFor(result, appVersion).dump());
  // Going through text bridges the two JSON libraries. A QVariantMap sorts its keys, so the
  // record's key order ends here.
  QVariantMap data{{QStringLiteral("run"), QJsonDocument::fromJson(text).toVariant()}};
  try {
    const QVariantMap answer = co_await call(QStringLiteral("publishBenchmarkRun"), std::move(data));
    const QVariant published = answer.value(QStringLiteral("published"));
    // Only a real boolean true counts. A missing key, or the text "true" that toBool alone would
    // accept, gives withheld.
    if (published.typeId() == QMetaType::Bool && published.toBool())
      co_return BenchmarkPublishOutcome{BenchmarkPublishOutcome::Kind::published, publishTexts().benchPublished()};
    co_return BenchmarkPublishOutcome{BenchmarkPublishOutcome::Kind::withheld, publishTexts().benchPublishWithheld()};
  } catch (const CloudFunctionError& error) {
    co_return publishRefused(error.message.isEmpty() ? error.code : error.message);
  } catch (const std::exception& error) {
    co_return publishRefused(QString::fromUtf8(error.what()));
  } catch (...) {
    co_return publishRefused(publishTexts().benchUnknownError());
  }
}

}  // namespace corvelle::app
