// Attachments read as text: types by extension, PDFs page by page with their header.

#include "knowledge/document_reader.h"
#include "app_services/lazy_library.h"
#include "common/await_result.h"
#include "common/pdf_fixture.h"
#include "knowledge/knowledge_records.h"
#include "knowledge/pdf_extractor.h"
#include "knowledge/pdf_module.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

using namespace corvelle::app;
using corvelle::test::resultOf;

namespace {

class Reader : public ::testing::Test {
 protected:
  corvelle::test::TempHome home;
  QString file(const QString& name, const QByteArray& bytes) {
    const QString path = home.file(name);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
  }
  QString read(const QString& path) { return resultOf(DocumentReader::readDocument(path)); }
  QString failure(const QString& path) {
    try {
      read(path);
    } catch (const KnowledgeError& e) {
      return e.message();
    }
    return QStringLiteral("no failure");
  }
  void TearDown() override {
    PDFExtractor::setPageFailureForTesting({});
    PDFExtractor::setBudgetForTesting(std::nullopt);
  }
};

}  // namespace

TEST_F(Reader, TextFilesByExtension) {
  EXPECT_EQ(read(file(QStringLiteral("REPORT.LOG"), "line one\n")), QStringLiteral("line one\n"));
  EXPECT_EQ(read(file(QStringLiteral("data.yaml"), "k: v ✓")), QString::fromUtf8("k: v ✓"));
  EXPECT_EQ(failure(file(QStringLiteral("blob.bin"), "\xff\xfe\x00")), QStringLiteral("Unsupported file type: bin"));
  EXPECT_TRUE(
      failure(file(QStringLiteral("notes.txt"), "\xc3")).startsWith(QStringLiteral("Failed to read text file: ")));
  // The only "." is in a folder's name: the extension is what follows it.
  EXPECT_EQ(failure(file(QStringLiteral("v1.2/blob"), "\xff")), QStringLiteral("Unsupported file type: 2/blob"));
}

TEST_F(Reader, PdfPagesWithHeader) {
  const QString path = home.file(QStringLiteral("three.pdf"));
  corvelle::test::writePdf(path, {QStringLiteral("Alpha page."), QString(), QStringLiteral("Gamma page.")});
  const QString size = QString::number(double(QFileInfo(path).size()) / 1024.0, 'f', 2);
  EXPECT_EQ(read(path),
            QStringLiteral("PDF Document: three.pdf\nFile size: %1 KB\nPages: 3\n\n--- Extracted Text ---\n\n"
                           "--- Page 1 ---\nAlpha page.\n\n--- Page 3 ---\nGamma page.")
                .arg(size));
  // A page that cannot be read says so and the walk goes on.
  PDFExtractor::setPageFailureForTesting([](int index) { return index == 1; });
  EXPECT_TRUE(
      read(path).endsWith(QStringLiteral("--- Page 1 ---\nAlpha page.\n\n--- Page 2 ---\n[Unable to extract "
                                         "text from this page]\n\n--- Page 3 ---\nGamma page.")));
  PDFExtractor::setPageFailureForTesting({});

  // For indexing the marker follows the page it names.
  const QString two = home.file(QStringLiteral("two.pdf"));
  corvelle::test::writePdf(two, {QStringLiteral("A"), QStringLiteral("B")});
  EXPECT_EQ(resultOf(PDFExtractor::extractText(two)), QStringLiteral("A\n\n--- Page 1 ---\n\nB"));
}

TEST_F(Reader, ScannedAndMissingPdfs) {
  const QString scan = home.file(QStringLiteral("scan.pdf"));
  corvelle::test::writePdf(scan, {corvelle::test::kImageOnlyPage, corvelle::test::kImageOnlyPage});
  const QString text = read(scan);
  EXPECT_TRUE(
      text.startsWith(QStringLiteral("PDF Document: scan.pdf\n\nThis PDF appears to contain no extractable "
                                     "text. It may:\n- Be an image-based PDF (scanned document)\n")));
  EXPECT_TRUE(text.contains(QStringLiteral(" KB\nPages: 2\n\nConsider using OCR software")));
  EXPECT_EQ(failure(home.file(QStringLiteral("none.pdf"))),
            QStringLiteral("Failed to read PDF: PDF file not found: ") + home.file(QStringLiteral("none.pdf")));
  EXPECT_EQ(failure(file(QStringLiteral("bad.pdf"), "not a pdf")),
            QStringLiteral("Failed to read PDF: The PDF could not be opened"));
}

// The reader module is opened on the first PDF: a missing module, or a library that is not
// it, gives the reason, never a crash.
TEST(PdfModule, LoadFailuresSayWhy) {
  QString error;
  EXPECT_EQ(pdf_module::load(QStringLiteral("/nonexistent/libcorvelle_pdf_reader.so"), &error), nullptr);
  EXPECT_TRUE(error.startsWith(QStringLiteral("the PDF reader could not be loaded: "))) << error.toStdString();
  EXPECT_TRUE(error.contains(QStringLiteral("/nonexistent/"))) << error.toStdString();
  error.clear();
  EXPECT_EQ(pdf_module::load(QStringLiteral("libc.so.6"), &error), nullptr);
  EXPECT_EQ(error, QStringLiteral("the PDF reader could not be loaded: libc.so.6 has no function corvelle_pdf_open"));
  // The app's own module, beside its library.
  EXPECT_NE(pdf_module::shared(&error), nullptr) << error.toStdString();
  // Only that folder's file: not the one the loader's search finds by name.
  QTemporaryDir empty;
  EXPECT_EQ(pdf_module::loadIn(empty.path(), &error), nullptr);
  EXPECT_TRUE(error.contains(empty.path())) << error.toStdString();
}

// A PDF built to run long is stopped at its budget with a message that says so; Cancel ends
// the reader at once; a normal PDF still reads under the same budget.
TEST_F(Reader, APdfPastItsBudgetIsRefusedAndCancelEndsIt) {
  PdfBudget budget;
  budget.timeMs = 2'000;
  PDFExtractor::setBudgetForTesting(budget);
  const QString slow = file(QStringLiteral("slow.pdf"), corvelle::test::slowPdf(3'000'000));
  const QString message = failure(slow);
  EXPECT_TRUE(message.contains(QStringLiteral("longer than 2 seconds")) ||
              message.contains(QStringLiteral("more than")))
      << message.toStdString();

  budget.timeMs = 600'000;
  PDFExtractor::setBudgetForTesting(budget);
  const PdfCancel cancel = std::make_shared<std::atomic<bool>>(false);
  QTimer::singleShot(300, [cancel]() { cancel->store(true); });
  try {
    resultOf(PDFExtractor::extractText(slow, cancel));
    ADD_FAILURE() << "the cancelled PDF was read";
  } catch (const KnowledgeError& e) {
    EXPECT_TRUE(e.message().endsWith(QStringLiteral("Reading the PDF was cancelled."))) << e.message().toStdString();
  }

  budget.textChars = 10;
  PDFExtractor::setBudgetForTesting(budget);
  const QString path = home.file(QStringLiteral("two.pdf"));
  corvelle::test::writePdf(path, {QStringLiteral("Alpha page one."), QStringLiteral("Beta page two.")});
  EXPECT_TRUE(failure(path).endsWith(QStringLiteral("more than 10 characters of text and was refused.")))
      << failure(path).toStdString();
  PDFExtractor::setBudgetForTesting(std::nullopt);
  EXPECT_TRUE(read(path).endsWith(QStringLiteral("Beta page two.")));
}

// The app is killed while a slow PDF is read: its reader goes with it instead of reading on
// alone, unbounded in time, with nobody left to end it.
TEST_F(Reader, TheReaderEndsWithTheProcessThatStartedIt) {
  const QString slow = file(QStringLiteral("slow.pdf"), corvelle::test::slowPdf(3'000'000));
  const QString program = QDir(lazy_library::appFolder()).filePath(QStringLiteral("corvelle-pdf-text"));
  ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
  QProcess parent;
  parent.start(QStringLiteral("/bin/sh"),
               {QStringLiteral("-c"), QStringLiteral("\"$0\" 805306368 268435456 16000000 < \"$1\" & echo $!; wait"),
                program, slow});
  ASSERT_TRUE(parent.waitForReadyRead(5'000));
  const pid_t reader = pid_t(parent.readAllStandardOutput().trimmed().toLongLong());
  ASSERT_GT(reader, 0);
  QThread::msleep(300);  // reading by now
  ::kill(pid_t(parent.processId()), SIGKILL);
  parent.waitForFinished(5'000);
  const auto running = [reader]() {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(reader));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) != "Z";
  };
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    gone = !running();
    if (!gone) QThread::msleep(50);
  }
  if (!gone) ::kill(reader, SIGKILL);
  EXPECT_TRUE(gone) << "the reader still runs 3 s after the process that started it was killed";
}
