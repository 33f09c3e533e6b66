#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvelle::host {

namespace {
constexpr char kRaise[] = "raise\n";
constexpr char kRaised[] = "raised\n";
}  // namespace

SingleInstance::SingleInstance(QString profileDir, QObject* parent)
    : QObject(parent), _profileDir(QFileInfo(profileDir).absoluteFilePath()) {}

SingleInstance::~SingleInstance() {
  if (_lockFd >= 0) ::close(_lockFd);
}

QString SingleInstance::serverName() const {
  // Socket names are short; the profile's path picks one that differs per profile.
  const QByteArray hash =
      QCryptographicHash::hash(QDir(_profileDir).canonicalPath().toUtf8(), QCryptographicHash::Sha256);
  return QStringLiteral("corvelle-") + QString::fromLatin1(hash.toHex().left(24));
}

SingleInstance::Outcome SingleInstance::acquire() {
  QDir().mkpath(_profileDir);
  // A lock held by the system rather than by the file's content: a copy that crashed holds
  // nothing, and taking the lock writes nothing that would have to reach the disk first.
  const QByteArray lockPath = QFile::encodeName(QDir(_profileDir).filePath(QStringLiteral("instance.lock")));
  const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    _lockFd = fd;
    QLocalServer::removeServer(serverName());
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, [this]() {
      while (QLocalSocket* socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() {
          if (socket->readAll().startsWith(QByteArray(kRaise).trimmed())) {
            Q_EMIT raiseRequested();
            // The answer tells the second start that this copy is alive, not only its socket.
            socket->write(kRaised);
            socket->flush();
          }
          socket->disconnectFromServer();
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    _server->listen(serverName());
    return Outcome::Primary;
  }
  if (fd >= 0) ::close(fd);
  QLocalSocket socket;
  socket.connectToServer(serverName());
  if (!socket.waitForConnected(2000)) return Outcome::Refused;
  socket.write(kRaise);
  if (!socket.waitForBytesWritten(2000)) return Outcome::Refused;
  // A copy whose event loop is stuck still accepts the connection: only its answer counts.
  QByteArray answer;
  while (!answer.contains('\n') && socket.waitForReadyRead(3000)) answer += socket.readAll();
  answer += socket.readAll();
  return answer.startsWith(QByteArray(kRaised).trimmed()) ? Outcome::Raised : Outcome::Refused;
}

QString SingleInstance::message(Outcome outcome) const {
  switch (outcome) {
    case Outcome::Primary:
      return QString();
    case Outcome::Raised:
      return QStringLiteral("Corvelle is already running for %1; its window was brought to the front.")
          .arg(_profileDir);
    case Outcome::Refused:
      return QStringLiteral(
                 "Corvelle is already running for %1 and did not answer. Close it first, or set CORVELLE_HOME to "
                 "another folder.")
          .arg(_profileDir);
  }
  return QString();
}

}  // namespace corvelle::host
