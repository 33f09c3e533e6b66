#include "atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

namespace corvelle::platform {

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error, int permissions) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  if (permissions >= 0 && ::fchmod(file.handle(), mode_t(permissions)) != 0) {
    if (error) *error = QStringLiteral("cannot set file permissions");
    file.cancelWriting();
    return false;
  }
  if (file.write(bytes) != bytes.size()) {
    if (error) *error = file.errorString();
    file.cancelWriting();
    return false;
  }
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace corvelle::platform
