/*
 * Answers one method call about a folder: the handler checks the call's shape, passes the path to
 * the function that writes the tag file, and turns the text it returns into the reply. That text
 * is the whole contract between the two, with empty meaning success.
 */
#include "file_attributes_channel.h"

#include "platform/atomic_file.h"
#include "platform/method_channel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvelle::host {

namespace {
constexpr char kCacheDirSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";
}

QString excludeFromBackup(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return QStringLiteral("The file “%1” couldn’t be found.").arg(info.fileName());
  if (!info.isDir()) return QStringLiteral("Only folders can be excluded from backups on this system.");
  const QString tag = QDir(path).absoluteFilePath(QStringLiteral("CACHEDIR.TAG"));
  QFile existing(tag);
  // The minus one leaves out the terminating zero, so 43 of the array's 44 bytes are read and
  // compared. A tag that already starts with the signature is kept as it is, whoever wrote it.
  if (existing.open(QIODevice::ReadOnly) && existing.read(sizeof kCacheDirSignature - 1) == kCacheDirSignature)
    return {};
  const QByteArray body = QByteArray(kCacheDirSignature) +
                          "\n# This folder holds downloaded models that Corvelle can fetch again.\n"
                          "# Backup tools that honour CACHEDIR.TAG skip it.\n";
  QString error;
  // A failure without a text is given one here, since an empty return would count as success.
  if (!platform::writeFileAtomically(tag, body, &error))
    return error.isEmpty() ? QStringLiteral("The folder could not be marked.") : error;
  return {};
}

void installFileAttributesChannel(platform::BinaryMessenger& messenger) {
  platform::MethodChannel channel(QString::fromLatin1(kFileAttributesChannel), &messenger);
  channel.setMethodCallHandler([](const platform::MethodCall& call, platform::MethodResult result) {
    if (call.method != QLatin1String("excludeFromBackup")) return result.notImplemented();
    // Arguments of the wrong shape are answered like an unknown method; EXCLUDE_FAILED is for a
    // folder that could not be marked.
    if (call.arguments.metaType().id() != QMetaType::QVariantMap) return result.notImplemented();
    const QVariantMap args = call.arguments.toMap();
    const QVariant path = args.value(QStringLiteral("path"));
    if (path.metaType().id() != QMetaType::QString) return result.notImplemented();
    const QString failure = excludeFromBackup(path.toString());
    if (failure.isEmpty())
      result.success(true);
    else
      result.error(QStringLiteral("EXCLUDE_FAILED"), failure);
  });
}

}  // namespace corvelle::host
