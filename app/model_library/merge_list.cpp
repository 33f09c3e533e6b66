#include "model_library/merge_list.h"

#include "l10n/gen/app_localizations.h"

#include <QFile>
#include <QFileInfo>
#include <QUtf8StringView>

namespace corvelle::app::merge_list {

namespace {

constexpr qsizetype kMaxLineBytes = 512;  // the engine's own limit for one merge

bool isMergeLine(QByteArrayView line) {
  if (line.isEmpty() || line.size() > kMaxLineBytes) return false;
  const qsizetype blank = line.indexOf(' ');
  if (blank <= 0 || blank + 1 >= line.size() || line.indexOf(' ', blank + 1) >= 0) return false;
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return QUtf8StringView(line.data(), line.size()).isValidUtf8();
}

}  // namespace

QString pathForModel(const QString& modelPath) {
  const QFileInfo info(modelPath);
  return info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".merges.txt");
}

std::optional<QString> problem(const QByteArray& bytes) {
  const auto& l = AppLocalizations::current();
  if (bytes.size() > kMaxBytes) return l.modelLibMergeListTooLarge();
  int lineNumber = 0;
  int merges = 0;
  qsizetype start = 0;
  while (start < bytes.size()) {
    qsizetype end = bytes.indexOf('\n', start);
    if (end < 0) end = bytes.size();
    QByteArrayView line(bytes.constData() + start, end - start);
    if (line.endsWith('\r')) line.chop(1);
    start = end + 1;
    ++lineNumber;
    if (lineNumber == 1) {
      if (!line.startsWith("#version")) return l.modelLibMergeListBadLine(1);
      continue;
    }
    if (!isMergeLine(line)) return l.modelLibMergeListBadLine(lineNumber);
    if (++merges > kMaxMerges) return l.modelLibMergeListTooLarge();
  }
  if (lineNumber == 0) return l.modelLibMergeListBadLine(1);
  if (merges == 0) return l.modelLibMergeListBadLine(2);
  return std::nullopt;
}

bool isUsable(const QString& path) {
  const QFileInfo info(path);
  // Only a regular file is read: a pipe at the path would hold the caller.
  if (!info.isFile() || info.size() > kMaxBytes) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.read(kMaxBytes + 1);
  return !problem(bytes);
}

}  // namespace corvelle::app::merge_list
