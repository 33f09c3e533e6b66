/*
 * The tests pin the exact text and JSON that the attachment manager builds from its attachments.
 * Two helpers make a web page with an address and a document with a file path, and each test adds
 * them to a fresh manager and compares the output. Spacing and line breaks are part of what is
 * checked, so a change in layout has to be made here too.
 */
#include "conversation/attachment_context.h"

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

ChatAttachment page(const QString& id, const QString& content) {
  return ChatAttachment(id, AttachmentType::WebUrl, QStringLiteral("Page"), content,
                        QStringLiteral("https://a.test/x"));
}
// The address is nullopt, which is why documents have no Source line in the block and a null "url"
// in the JSON.
ChatAttachment doc(const QString& id, const QString& content) {
  return ChatAttachment(id, AttachmentType::Document, QStringLiteral("notes.txt"), content, std::nullopt,
                        QStringLiteral("/tmp/notes.txt"), QVariantMap{{QStringLiteral("size"), 12}});
}

}  // namespace

TEST(AttachedContextBlock, OneAttachmentBytes) {
  AttachmentContextManager m;
  m.add(page(QStringLiteral("1"), QStringLiteral("Body")));
  EXPECT_EQ(m.getCombinedContext(),
            QStringLiteral("=== ATTACHED CONTEXT (1 item) ===\n\n"
                           "--- Attached Context ---\nType: Web Page\nTitle: Page\nSource: https://a.test/x\n---\n"
                           "Body\n--- End Context ---\n\n\n=== END ATTACHED CONTEXT ===\n"));
}

TEST(AttachedContextBlock, TwoAttachmentsKeepContentUntrimmed) {
  AttachmentContextManager m;
  // The content's own line break is kept and the block adds another, so an empty line precedes the
  // end marker.
  m.add(doc(QStringLiteral("1"), QStringLiteral("line\n")));
  m.add(page(QStringLiteral("2"), QStringLiteral("B")));
  EXPECT_EQ(m.getCombinedContext(),
            QStringLiteral(
                "=== ATTACHED CONTEXT (2 items) ===\n\n"
                "--- Attached Context ---\nType: Document\nTitle: notes.txt\n---\nline\n\n--- End Context ---\n\n\n"
                "--- Attached Context ---\nType: Web Page\nTitle: Page\nSource: https://a.test/x\n---\nB\n"
                "--- End Context ---\n\n\n=== END ATTACHED CONTEXT ===\n"));
}

TEST(AttachedContextBlock, EmptyRemoveAndCopies) {
  AttachmentContextManager m;
  EXPECT_EQ(m.getCombinedContext(), QString());
  m.add(doc(QStringLiteral("1"), QStringLiteral("a")));
  m.add(page(QStringLiteral("2"), QStringLiteral("b")));
  const auto copy = m.attachments();
  // Removing an unknown id changes nothing.
  m.removeAttachment(QStringLiteral("missing"));
  EXPECT_EQ(m.count(), 2);
  m.removeAttachment(QStringLiteral("1"));
  EXPECT_TRUE(m.getCombinedContext().startsWith(QStringLiteral("=== ATTACHED CONTEXT (1 item) ===")));
  m.clearAll();
  EXPECT_TRUE(m.isEmpty());
  // The copy was taken before the removals and still holds both items.
  EXPECT_EQ(copy.size(), 2);
}

TEST(AttachedContextBlock, JsonKeepsKeyOrderAndNulls) {
  AttachmentContextManager m;
  m.add(doc(QStringLiteral("1"), QStringLiteral("a")));
  const auto json = m.toJson();
  // The creation time differs on each run, so the text is compared up to its opening quote and
  // again from "metadata" on.
  EXPECT_TRUE(json.startsWith(QStringLiteral(
      R"([{"id":"1","type":"document","title":"notes.txt","content":"a","url":null,"filePath":"/tmp/notes.txt","createdAt":")")))
      << json.toStdString();
  EXPECT_TRUE(json.endsWith(QStringLiteral(R"("metadata":{"size":12}}])")));
}
