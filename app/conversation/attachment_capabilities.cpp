#include "conversation/attachment_capabilities.h"

#include "chat_session/session_state.h"
#include "cloud_providers/cloud_provider.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <exception>

namespace corvelle::app {

bool isCurrentModelMultimodalSync() {
  return LocalInference::instance().supportsVisionInput() || session().currentModelMultimodal;
}

QCoro::Task<bool> audioAttachCapable() {
  try {
    const auto mode = co_await InferenceManager::instance().getActiveMode();
    if (mode == InferenceMode::Offline) co_return LocalInference::instance().supportsAudioInput();
    if (mode != InferenceMode::Cloud) co_return false;
    auto& manager = CloudProviderManager::instance();
    manager.initialize();
    auto* provider = manager.activeProvider();
    if (!provider) co_return false;
    const auto selected = manager.getSelectedModel(provider->providerId());
    if (!selected) co_return false;
    for (const auto& model : provider->getKnownModels())
      if (model.id == *selected) co_return model.supportsAudio;
    co_return false;
  } catch (const std::exception&) {
    co_return false;
  }
}

QString quickActionPrompt(const QString& key, AttachmentType type) {
  const QString noun = type == AttachmentType::Document ? QStringLiteral("document")
                       : type == AttachmentType::WebUrl ? QStringLiteral("article")
                                                        : QStringLiteral("video");
  if (key == QLatin1String("summarize"))
    return QStringLiteral("Please provide a concise summary of the attached ") + noun +
           QStringLiteral(". Focus on the main points and key takeaways.");
  if (key == QLatin1String("analyze"))
    return QStringLiteral("Please analyze the attached ") + noun +
           QStringLiteral(
               " in detail. Include:\n1. Main themes and topics\n2. Key arguments or points\n"
               "3. Supporting evidence\n4. Conclusions\n5. Your insights");
  if (key == QLatin1String("keypoints"))
    return QStringLiteral("Extract and list the key points from the attached ") + noun +
           QStringLiteral(". Present them as clear, actionable bullet points.");
  if (key == QLatin1String("questions"))
    return QStringLiteral("Based on the attached ") + noun +
           QStringLiteral(
               ", generate:\n1. 5 key questions for deeper understanding\n2. 3 critical thinking questions\n"
               "3. 2 application questions");
  return {};
}

QString quickActionReadyText(const QString& key) {
  if (key.isEmpty()) return {};
  return AppLocalizations::current().columnQuickActionReady(key.left(1).toUpper() + key.mid(1));
}

QString videoAttachmentContent(const QString& description, const QString& videoId, const QString& thumbnailUrl) {
  return description + QStringLiteral("\n\nVideo ID: ") + videoId + QStringLiteral("\nThumbnail: ") + thumbnailUrl +
         QStringLiteral("\n\nNote: Full transcript requires YouTube API integration.\n");
}

DocumentText readTextDocument(const QString& path) {
  DocumentText out;
  const QString ext = QFileInfo(path).suffix().toLower();
  static const QStringList textKinds{QStringLiteral("txt"), QStringLiteral("md"),  QStringLiteral("json"),
                                     QStringLiteral("xml"), QStringLiteral("csv"), QStringLiteral("log")};
  if (!textKinds.contains(ext)) {
    out.error = AppLocalizations::current().columnUnsupportedFileType(ext);
    return out;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    out.error = AppLocalizations::current().columnCannotReadFile(file.errorString());
    return out;
  }
  const QByteArray bytes = file.readAll();
  QStringDecoder decode(QStringDecoder::Utf8);
  out.text = decode(bytes);
  if (decode.hasError()) out.error = AppLocalizations::current().columnFileNotUtf8();
  return out;
}

}  // namespace corvelle::app
