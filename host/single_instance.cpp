#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvelle::host {

namespace {
constexpr char kRaise[] = "raise\n";
constexpr char kRaised[] = "raised\n";

bool toAddress(const QByteArray& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
  return true;
}

// Only our own user may ask the running copy anything, and only our own copy may answer.
bool peerIsThisUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

void setTimeout(int fd, int option, int ms) {
  timeval t{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof(t));
}
}  // namespace

SingleInstance::SingleInstance(QString profileDir, QObject* parent)
    : QObject(parent), _profileDir(QFileInfo(profileDir).absoluteFilePath()) {}

SingleInstance::~SingleInstance() {
  for (QSocketNotifier* client : findChildren<QSocketNotifier*>()) {
    if (client != _serverNotifier && client->isEnabled()) ::close(int(client->socket()));
  }
  if (_serverFd >= 0) {
    ::close(_serverFd);
    ::unlink(QFile::encodeName(socketPath()).constData());
  }
  if (_lockFd >= 0) ::close(_lockFd);
}

QString SingleInstance::socketPath() const {
  // Socket paths are short; the profile's path picks a name that differs per profile.
  const QByteArray hash =
      QCryptographicHash::hash(QDir(_profileDir).canonicalPath().toUtf8(), QCryptographicHash::Sha256);
  return QDir::cleanPath(QDir::tempPath()) + QStringLiteral("/corvelle-") + QString::fromLatin1(hash.toHex().left(24));
}

SingleInstance::Outcome SingleInstance::acquire() {
  QDir().mkpath(_profileDir);
  // A lock held by the system rather than by the file's content: a copy that crashed holds
  // nothing, and taking the lock writes nothing that would have to reach the disk first.
  const QByteArray lockPath = QFile::encodeName(QDir(_profileDir).filePath(QStringLiteral("instance.lock")));
  const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    _lockFd = fd;
    listen();
    return Outcome::Primary;
  }
  if (fd >= 0) ::close(fd);
  return askToRaise();
}

void SingleInstance::listen() {
  const QByteArray path = QFile::encodeName(socketPath());
  sockaddr_un address;
  // A path too long for a socket address could be renamed into but never connected to.
  if (!toAddress(path, address)) return;
  // Left behind by a copy that crashed: the lock says that no copy listens on it now.
  ::unlink(path.constData());
  // Bound inside a private folder and then moved into place, so that the socket is never
  // reachable before it is the user's alone. The folder's name is shorter than the socket's:
  // a socket path that fits must fit while it is bound too.
  QByteArray folder = path.left(path.lastIndexOf('/') + 1) + "corvelle-XXXXXX";
  if (!::mkdtemp(folder.data())) return;
  const QByteArray bound = folder + "/s";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const bool listening = fd >= 0 && toAddress(bound, address) &&
                         ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                         ::chmod(bound.constData(), S_IRUSR | S_IWUSR) == 0 && ::listen(fd, 16) == 0 &&
                         ::rename(bound.constData(), path.constData()) == 0;
  ::unlink(bound.constData());
  ::rmdir(folder.constData());
  if (!listening) {
    // Without the socket this copy still holds the profile; a second start is refused.
    if (fd >= 0) ::close(fd);
    return;
  }
  _serverFd = fd;
  _serverNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(_serverNotifier, &QSocketNotifier::activated, this, &SingleInstance::acceptPending);
}

void SingleInstance::acceptPending() {
  for (;;) {
    const int client = ::accept4(_serverFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!peerIsThisUser(client)) {
      ::close(client);
      continue;
    }
    auto* notifier = new QSocketNotifier(client, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier]() {
      const int fd = int(notifier->socket());
      char request[64];
      const ssize_t n = ::recv(fd, request, sizeof(request), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n > 0 && QByteArray(request, int(n)).startsWith(QByteArray(kRaise).trimmed())) {
        Q_EMIT raiseRequested();
        // The answer tells the second start that this copy is alive, not only its socket.
        ::send(fd, kRaised, sizeof(kRaised) - 1, MSG_NOSIGNAL);
      }
      notifier->setEnabled(false);
      ::close(fd);
      notifier->deleteLater();
    });
  }
}

SingleInstance::Outcome SingleInstance::askToRaise() const {
  sockaddr_un address;
  if (!toAddress(QFile::encodeName(socketPath()), address)) return Outcome::Refused;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome::Refused;
  const auto refused = [fd]() {
    ::close(fd);
    return Outcome::Refused;
  };
  setTimeout(fd, SO_SNDTIMEO, 2000);
  setTimeout(fd, SO_RCVTIMEO, 3000);
  int r;
  do r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  while (r != 0 && errno == EINTR);
  if (r != 0 || !peerIsThisUser(fd)) return refused();
  ssize_t sent;
  do sent = ::send(fd, kRaise, sizeof(kRaise) - 1, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != ssize_t(sizeof(kRaise) - 1)) return refused();
  // A copy whose event loop is stuck still accepts the connection: only its answer counts.
  QByteArray answer;
  while (!answer.contains('\n')) {
    char chunk[64];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, int(n));
  }
  ::close(fd);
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
