// The attachment menu's document entry after a file is picked: a PDF's text reaches the
// preview and, through "Add to Chat", the attachment; a file that is no PDF gives an error
// dialog and nothing to add.

#include "common/await_result.h"
#include "common/pdf_fixture.h"
#include "conversation/ui/attachment_menu.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

QWidget* shownWindow(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == name && w->isVisible()) return w;
  return nullptr;
}

struct PickedDocument {
  corvelle::test::TempHome home;
  QWidget window;
  std::vector<ChatAttachment> added;

  void pick(const QString& path) {
    AttachmentMenuInputs inputs;
    inputs.onAttachmentAdded = [this](const ChatAttachment& a) { added.push_back(a); };
    corvelle::test::finish(attachDocumentFile(&window, path, inputs));
    // The busy dialog is gone once the read has ended, whatever its outcome.
    auto* busy = qobject_cast<QProgressDialog*>(shownWindow(QStringLiteral("readingDocument")));
    EXPECT_EQ(busy, nullptr);
  }
};

}  // namespace

TEST(AttachDocumentFile, PdfTextReachesTheAttachment) {
  PickedDocument t;
  const QString path = t.home.file(QStringLiteral("minutes.pdf"));
  corvelle::test::writePdf(path, {QStringLiteral("Budget approved for the harbour bridge.")});
  t.pick(path);

  auto* preview = shownWindow(QStringLiteral("attachmentPreview"));
  ASSERT_NE(preview, nullptr);
  EXPECT_TRUE(preview->findChild<QPlainTextEdit*>()->toPlainText().contains(
      QStringLiteral("Budget approved for the harbour bridge.")));
  preview->findChild<QPushButton*>(QStringLiteral("addToChat"))->click();
  ASSERT_EQ(t.added.size(), 1u);
  EXPECT_EQ(t.added[0].type, AttachmentType::Document);
  EXPECT_EQ(t.added[0].title, QStringLiteral("minutes.pdf"));
  EXPECT_TRUE(t.added[0].content.contains(QStringLiteral("Budget approved for the harbour bridge.")));
}

TEST(AttachDocumentFile, UnreadablePdfShowsAnErrorAndAddsNothing) {
  PickedDocument t;
  const QString path = t.home.file(QStringLiteral("fake.pdf"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("these bytes are plain text, not a PDF");
  f.close();
  t.pick(path);

  EXPECT_EQ(shownWindow(QStringLiteral("attachmentPreview")), nullptr);
  auto* error = qobject_cast<QMessageBox*>(shownWindow(QStringLiteral("attachmentError")));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), QStringLiteral("Failed to read PDF: The PDF could not be opened"));
  EXPECT_TRUE(t.added.empty());
  error->close();
}

// Cancel on the busy dialog ends the reading at once: nothing is attached and no error shows.
TEST(AttachDocumentFile, CancelOnTheBusyDialogEndsTheReading) {
  PickedDocument t;
  const QString path = t.home.file(QStringLiteral("slow.pdf"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(corvelle::test::slowPdf(3'000'000));
  f.close();
  QTimer::singleShot(300, [] {
    auto* busy = qobject_cast<QProgressDialog*>(shownWindow(QStringLiteral("readingDocument")));
    ASSERT_NE(busy, nullptr);
    auto* button = busy->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    button->click();
  });
  t.pick(path);
  EXPECT_EQ(shownWindow(QStringLiteral("attachmentPreview")), nullptr);
  EXPECT_EQ(shownWindow(QStringLiteral("attachmentError")), nullptr);
  EXPECT_TRUE(t.added.empty());
}
