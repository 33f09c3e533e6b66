// The PDF text reader run as a child process for one document: the bytes come on standard
// input, the page texts go to standard output. Poppler has no way to stop a page that takes
// minutes or gigabytes; a process can be ended and held to a memory limit, a thread cannot.
//
// Arguments: <memory limit in bytes> <largest input in bytes> <most text in UTF-16 units>.
// Output (QDataStream): qint32 page count, then one record a page: quint8 kind (0 text,
// 1 unreadable, 2 the text cap was reached and nothing more follows) and, for kind 0, the text.
// Exit codes: 0 done, 2 bad input, 3 out of memory, 4 not an openable PDF.
#include "knowledge/pdf_module.h"

#include <QByteArray>
#include <QDataStream>
#include <QFile>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

extern "C" corvelle::app::PdfDocument* corvelle_pdf_open(const char* data, std::size_t size);

namespace {

int run(int argc, char** argv) {
  if (argc != 4) return 2;
  const long long memoryLimit = std::atoll(argv[1]);
  const long long inputLimit = std::atoll(argv[2]);
  const long long textLimit = std::atoll(argv[3]);
  if (memoryLimit <= 0 || inputLimit <= 0 || textLimit <= 0) return 2;
  // Only the app holds it to its time: when the app dies (a crash, kill -9) the reader goes too.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The data limit covers the heap and private mappings, where a runaway page grows.
  const rlimit limit{rlim_t(memoryLimit), rlim_t(memoryLimit)};
  setrlimit(RLIMIT_DATA, &limit);

  // Standard input to its end: a pipe hands over what has arrived so far on each read.
  QByteArray bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    bytes.append(buffer, qsizetype(n));
    if (bytes.size() > inputLimit) return 2;
  }

  std::unique_ptr<corvelle::app::PdfDocument> document(corvelle_pdf_open(bytes.constData(), std::size_t(bytes.size())));
  if (!document) return 4;
  QFile out;
  if (!out.open(stdout, QIODevice::WriteOnly)) return 2;
  QDataStream stream(&out);
  const int pages = document->pageCount();
  stream << qint32(pages);
  long long total = 0;
  for (int i = 0; i < pages; ++i) {
    QString text;
    if (!document->pageText(i, &text)) {
      stream << quint8(1);
      continue;
    }
    total += text.size();
    if (total > textLimit) {
      stream << quint8(2);
      break;
    }
    stream << quint8(0) << text;
    out.flush();
  }
  out.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return 3;
  } catch (...) {
    return 2;
  }
}
