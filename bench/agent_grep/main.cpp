// The grep agent tool, called through the agent tool gate as a task calls it, over a granted
// tree of 5,000 files (40 folders of 125), against a bare
// loop that walks the same tree the same way and runs the same expression on each file whole,
// with no scope, no denied names and no limits. Both run alternately in the same process.
// Last line: ratio=<tool time over bare loop time> (best of the rounds for each).

#include "agents/tools/agent_tool_registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <QCoroTask>

#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvelle;

namespace {

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 125;
constexpr int kEntryLimit = 5000;
const char* kPattern = "needle_[0-9]+";

void makeTree(const QString& root) {
  QByteArray body;
  for (int line = 0; line < 40; ++line)
    body += "plain text of one line, nothing to find here: " + QByteArray::number(line) + "\n";
  for (int d = 0; d < kFolders; ++d) {
    const QString folder = root + QStringLiteral("/dir%1").arg(d);
    QDir().mkpath(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      QFile file(folder + QStringLiteral("/file%1.txt").arg(f));
      if (!file.open(QIODevice::WriteOnly)) std::abort();
      file.write(body);
      if (f % 10 == 0) file.write("a needle_" + QByteArray::number(f) + " in the hay\n");
    }
  }
}

// The same walk as the tool's (readdir order, depth first, entries counted up to the limit,
// links not followed), each file read whole and searched.
int bareWalk(int folder, const QRegularExpression& re, int& count, QStringList& hits, const QString& path) {
  DIR* dir = ::fdopendir(::dup(folder));
  QList<std::pair<QByteArray, unsigned char>> entries;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.append({e->d_name, e->d_type});
  ::closedir(dir);
  for (const auto& [name, type] : entries) {
    ++count;
    if (type == DT_REG) {
      const int fd = ::openat(folder, name.constData(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      QByteArray bytes(st.st_size, Qt::Uninitialized);
      qint64 done = 0;
      while (done < st.st_size) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(st.st_size - done));
        if (n <= 0) break;
        done += n;
      }
      ::close(fd);
      if (re.match(QString::fromUtf8(bytes)).hasMatch()) hits << path + "/" + QString::fromUtf8(name);
    }
    if (count >= kEntryLimit) return 0;
    if (type == DT_DIR) {
      const int sub = ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int more = bareWalk(sub, re, count, hits, path + "/" + QString::fromUtf8(name));
      ::close(sub);
      if (more == 0) return 0;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  const QString root = QDir(home.filePath("tree")).absolutePath();
  makeTree(root);
  const QString canonical = QDir(root).canonicalPath();

  const app::AgentTask task =
      app::AgentTask::adHoc(QStringLiteral("bench"), QStringLiteral("grep"), app::Goal{}, std::nullopt,
                            app::FsScope({canonical}).toJson(), {QStringLiteral("grep")}, QStringLiteral("none"));
  app::AgentToolRegistry gate(
      [](app::ToolCall, QString) -> QCoro::Task<app::ApprovalOutcome> { co_return app::ApprovalOutcome::deny; }, task);
  app::ToolArgs args = {{"path", canonical.toStdString()}, {"pattern", kPattern}, {"maxResults", 100000}};
  const QRegularExpression re(QString::fromLatin1(kPattern));

  double bestTool = 1e18;
  double bestBare = 1e18;
  qsizetype toolFiles = 0;
  qsizetype bareFiles = 0;
  for (int round = 0; round < 7; ++round) {
    QElapsedTimer timer;
    timer.start();
    const QList<app::AgentStep> steps =
        QCoro::waitFor(gate.execute(app::ToolCall{QStringLiteral("c"), QStringLiteral("grep"), args}, 0));
    const QString out = steps.last().as<app::ObservationStep>()->result.result;
    bestTool = std::min(bestTool, timer.nsecsElapsed() / 1e6);
    toolFiles = qsizetype(nlohmann::ordered_json::parse(out.toStdString())["fileCount"].get<int>());

    timer.restart();
    int count = 0;
    QStringList hits;
    const int fd = ::open(QFile::encodeName(canonical).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bareWalk(fd, re, count, hits, canonical);
    ::close(fd);
    bestBare = std::min(bestBare, timer.nsecsElapsed() / 1e6);
    bareFiles = hits.size();
  }
  std::printf("files with a match: tool %lld, bare loop %lld\n", static_cast<long long>(toolFiles),
              static_cast<long long>(bareFiles));
  std::printf("grep tool: %.1f ms, bare loop: %.1f ms (best of 7)\n", bestTool, bestBare);
  std::printf("ratio=%.2f\n", bestTool / bestBare);
  return toolFiles == bareFiles ? 0 : 1;
}
