#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <cstdio>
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
// The whole exchange of a second start with the running copy: connecting, asking and its answer.
constexpr std::chrono::milliseconds kExchange{5000};
// How long a second start looks again for the socket of a copy that holds the profile but does not
// listen yet: it takes the lock a moment before it listens and writes where.
constexpr std::chrono::milliseconds kStarting{1000};
constexpr std::chrono::milliseconds kLookAgain{20};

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

// Bounds the next call on `fd` by what is left until `deadline`; false once nothing is left.
bool limitTo(int fd, int option, std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
  // A zero time-out would mean none at all.
  if (left <= 0) return false;
  timeval t{time_t(left / 1000000), suseconds_t(left % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof(t)) == 0;
}

// The user's runtime folder when it is theirs alone, as the desktop's rules have it; else the
// temporary folder, shared with other users.
QString socketFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime.startsWith('/') && ::stat(runtime.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0700)
    return QDir::cleanPath(QFile::decodeName(runtime));
  return QDir::cleanPath(QDir::tempPath());
}

// The private folder that a copy killed while it listened there left behind, as the lock file
// names it: a socket "s" in a folder "corvelle-XXXXXX" that is this user's alone. Whatever else
// the file may name is left alone, and no link is followed.
void removeLeftPrivateFolder(const QByteArray& socket) {
  if (!socket.startsWith('/') || !socket.endsWith("/s")) return;
  const QByteArray folder = socket.chopped(2);
  const QByteArray name = folder.mid(folder.lastIndexOf('/') + 1);
  if (!name.startsWith("corvelle-") || name.size() != qsizetype(sizeof("corvelle-XXXXXX") - 1)) return;
  const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat info {};
  const bool ours = ::fstat(dir, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0700;
  if (ours && ::fstatat(dir, "s", &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode) &&
      info.st_uid == ::geteuid() && ::unlinkat(dir, "s", 0) == 0)
    ::rmdir(folder.constData());
  ::close(dir);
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
    ::unlink(_listening.constData());
    if (!_privateFolder.isEmpty()) ::rmdir(_privateFolder.constData());
  }
  if (_lockFd >= 0) ::close(_lockFd);
}

QString SingleInstance::socketPath() const {
  // Socket paths are short; the profile's path picks a name that differs per profile.
  const QByteArray hash =
      QCryptographicHash::hash(QDir(_profileDir).canonicalPath().toUtf8(), QCryptographicHash::Sha256);
  return socketFolder() + QStringLiteral("/corvelle-") + QString::fromLatin1(hash.toHex().left(24));
}

SingleInstance::Outcome SingleInstance::acquire() {
  QDir().mkpath(_profileDir);
  // A lock held by the system rather than by the file's content: a copy that crashed holds
  // nothing, and taking the lock writes nothing that would have to reach the disk first.
  const QByteArray lockPath = QFile::encodeName(QDir(_profileDir).filePath(QStringLiteral("instance.lock")));
  const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    _lockFd = fd;
    // No copy listens where the lock file says now; a killed one left its private folder there.
    removeLeftPrivateFolder(recorded(fd));
    listen();
    return Outcome::Primary;
  }
  const auto start = std::chrono::steady_clock::now();
  // One deadline for the whole exchange: a peer that answers a byte at a time cannot keep this
  // start waiting longer than one that does not answer at all.
  const auto deadline = start + kExchange;
  Outcome outcome;
  for (;;) {
    // The running copy wrote where it listens; one that did not listens in the usual place.
    QByteArray path = fd >= 0 ? recorded(fd) : QByteArray();
    if (path.isEmpty()) path = QFile::encodeName(socketPath());
    bool nobodyListens = false;
    outcome = askToRaise(path, deadline, nobodyListens);
    if (!nobodyListens || fd < 0 || std::chrono::steady_clock::now() + kLookAgain >= start + kStarting) break;
    ::usleep(useconds_t(std::chrono::microseconds(kLookAgain).count()));
  }
  if (fd >= 0) ::close(fd);
  return outcome;
}

void SingleInstance::listen() {
  const QByteArray path = QFile::encodeName(socketPath());
  struct stat info {};
  const bool othersPath = ::lstat(path.constData(), &info) == 0 && info.st_uid != ::geteuid();
  const int error = othersPath ? EACCES : listenAt(path, false);
  if (error == 0) {
    record(path);
    return;
  }
  // Someone else may have put anything under our name in a shared folder: a private folder of
  // an unguessable name, recorded in the profile where a second start reads it, cannot be taken.
  const QByteArray why = othersPath ? QByteArray("it belongs to another user") : QByteArray(std::strerror(error));
  QByteArray folder = QFile::encodeName(QDir::cleanPath(QDir::tempPath())) + "/corvelle-XXXXXX";
  if (::mkdtemp(folder.data())) {
    const QByteArray fallback = folder + "/s";
    if (listenAt(fallback, true) == 0) {
      _privateFolder = folder;
      record(fallback);
      std::fprintf(stderr, "Corvelle: cannot listen at %s (%s); listening at %s instead\n", path.constData(),
                   why.constData(), fallback.constData());
      return;
    }
    ::rmdir(folder.constData());
  }
  // Without the socket this copy still holds the profile; a second start is refused.
  record({});
  std::fprintf(stderr, "Corvelle: cannot listen at %s (%s); a second start will not reach this copy\n",
               path.constData(), why.constData());
}

int SingleInstance::listenAt(const QByteArray& path, bool privateFolder) {
  sockaddr_un address;
  // A path too long for a socket address could be renamed into but never connected to.
  if (!toAddress(path, address)) return ENAMETOOLONG;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int error = 0;
  const auto fail = [&error]() {
    if (error == 0) error = errno;
  };
  if (privateFolder) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 16) != 0)
      fail();
  } else {
    // Left behind by a copy that crashed: the lock says that no copy listens on it now.
    ::unlink(path.constData());
    // Bound inside a private folder and then moved into place, so that the socket is never
    // reachable before it is the user's alone. The folder's name is shorter than the socket's:
    // a socket path that fits must fit while it is bound too.
    QByteArray folder = path.left(path.lastIndexOf('/') + 1) + "corvelle-XXXXXX";
    if (!::mkdtemp(folder.data())) {
      fail();
    } else {
      const QByteArray bound = folder + "/s";
      if (!toAddress(bound, address) || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          ::chmod(bound.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 16) != 0 ||
          ::rename(bound.constData(), path.constData()) != 0)
        fail();
      ::unlink(bound.constData());
      ::rmdir(folder.constData());
    }
  }
  if (error != 0) {
    ::close(fd);
    return error;
  }
  _serverFd = fd;
  _listening = path;
  _serverNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(_serverNotifier, &QSocketNotifier::activated, this, &SingleInstance::acceptPending);
  return 0;
}

// The socket's path in the lock file, as one line: a copy that crashed left its own, which the
// next copy to hold the lock replaces.
void SingleInstance::record(const QByteArray& path) {
  const QByteArray line = path.isEmpty() ? QByteArray() : path + '\n';
  if (::pwrite(_lockFd, line.constData(), size_t(line.size()), 0) != line.size()) return;
  [[maybe_unused]] const int r = ::ftruncate(_lockFd, line.size());
}

QByteArray SingleInstance::recorded(int lockFd) {
  char buffer[512];
  const ssize_t n = ::pread(lockFd, buffer, sizeof(buffer), 0);
  if (n <= 1) return {};
  const QByteArray content(buffer, int(n));
  // Only a whole line: the running copy may be writing it now.
  const qsizetype end = content.indexOf('\n');
  return end > 0 && end == content.size() - 1 && content.startsWith('/') ? content.left(end) : QByteArray();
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

SingleInstance::Outcome SingleInstance::askToRaise(const QByteArray& path,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   bool& nobodyListens) const {
  sockaddr_un address;
  if (!toAddress(path, address)) return Outcome::Refused;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome::Refused;
  const auto refused = [fd]() {
    ::close(fd);
    return Outcome::Refused;
  };
  int r;
  do
    r = limitTo(fd, SO_SNDTIMEO, deadline) ? ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) : -2;
  while (r == -1 && errno == EINTR);
  nobodyListens = r == -1 && (errno == ENOENT || errno == ECONNREFUSED);
  if (r != 0 || !peerIsThisUser(fd)) return refused();
  ssize_t sent;
  do sent = limitTo(fd, SO_SNDTIMEO, deadline) ? ::send(fd, kRaise, sizeof(kRaise) - 1, MSG_NOSIGNAL) : -2;
  while (sent == -1 && errno == EINTR);
  if (sent != ssize_t(sizeof(kRaise) - 1)) return refused();
  // A copy whose event loop is stuck still accepts the connection: only its answer counts.
  QByteArray answer;
  while (!answer.contains('\n') && answer.size() < 64 && limitTo(fd, SO_RCVTIMEO, deadline)) {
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
