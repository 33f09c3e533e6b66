/*
 * Checks how a chat history is turned into a cloud request: which attachments are collected and
 * under what type, which texts are sent and in what order, and when the tool path is chosen. The
 * functions are called directly on ChatMessage lists built in memory, with a few tiny files in the
 * temporary home, so no peer is needed.
 */
#include "cloud_test_support.h"

#include "cloud_providers/cloud_turn.h"

#include <QFile>

namespace corvelle::test {
namespace {

ChatMessage text(const QString& id, const QString& author, const QString& body) {
  ChatMessage m;
  m.id = id;
  m.authorId = author;
  m.text = body;
  return m;
}
ChatMessage attachment(const QString& uri) {
  ChatMessage m;
  // Audio attachments get the Image kind here too, so their type has to come from the URI or the
  // file and not from the kind.
  m.kind = ChatMessage::Kind::Image;
  m.id = uri.left(12);
  m.authorId = QStringLiteral("me");
  m.imageUri = uri;
  return m;
}

class CloudTurnTest : public CloudTest {};

TEST_F(CloudTurnTest, AttachmentsKeepTheirOwnTypes) {
  const QString png = home().file(QStringLiteral("pic.bin"));
  const QString wav = home().file(QStringLiteral("new.WAV"));
  const QString mp3 = home().file(QStringLiteral("old.mp3"));
  // pic.bin holds a PNG signature under a neutral extension, so the expected image/png can come
  // just from its bytes.
  for (const auto& [path, bytes] : {std::pair{png, QByteArray("\x89PNG\r\n\x1a\n1234", 12)},
                                    std::pair{wav, QByteArray("RIFF")}, std::pair{mp3, QByteArray("ID3")}}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  const QString jpeg = QString::fromLatin1(QByteArray("\xFF\xD8\xFF\xE0rest").toBase64());
  const QList<ChatMessage> chat{attachment(QStringLiteral("data:image/jpeg;base64,") + jpeg),
                                attachment(QStringLiteral("data:audio/wav;base64,AAAA")),
                                attachment(wav),
                                attachment(mp3),
                                attachment(QStringLiteral("data:image/png;base64,") + jpeg),  // mislabelled
                                attachment(home().file(QStringLiteral("missing.png"))),
                                attachment(png),
                                text(QStringLiteral("t"), QStringLiteral("me"), QStringLiteral("hi")),
                                attachment(png)};
  const auto found = cloud_turn::collectAttachments(chat);
  // The three are the JPEG, the mislabelled JPEG and the PNG file. The missing file is skipped,
  // and the PNG listed after the text message adds nothing.
  ASSERT_EQ(found.images.size(), 3);
  EXPECT_EQ(found.images[0].mimeType, QStringLiteral("image/jpeg"));
  // This one was declared as image/png, but its first bytes are those of a JPEG, and the bytes
  // win.
  EXPECT_EQ(found.images[1].mimeType, QStringLiteral("image/jpeg"));
  EXPECT_EQ(found.images[2].mimeType, QStringLiteral("image/png"));
  ASSERT_TRUE(found.audio);
  EXPECT_EQ(found.audio->mimeType, QStringLiteral("audio/wav"));
  // UklGRg== is the base64 form of RIFF, so of the audio attachments the WAV file was kept; its
  // upper-case extension still gives audio/wav.
  EXPECT_EQ(found.audio->base64Data, QStringLiteral("UklGRg=="));
}

TEST_F(CloudTurnTest, RequestMessagesTakeTheNewestThirtyTexts) {
  // 40 text messages, newest first, under a JPEG sent just now. (The live turn that sends
  // them is tested with the chat turns.)
  QList<ChatMessage> chat;
  const QString jpeg = QString::fromLatin1(QByteArray("\xFF\xD8\xFF\xE0rest").toBase64());
  chat.append(attachment(QStringLiteral("data:image/jpeg;base64,") + jpeg));
  for (int i = 39; i >= 0; --i)
    chat.append(text(QStringLiteral("m%1").arg(i), i % 2 ? QStringLiteral("bot") : QStringLiteral("me"),
                     QStringLiteral("message %1").arg(i)));
  const auto messages = cloud_turn::buildRequestMessages(QStringLiteral("Be brief."), true, chat, QStringLiteral("me"),
                                                         QStringLiteral("  What is this?  "), false);
  // One system message, 30 texts from the history and the new prompt make 32; the image message
  // has no text and takes none of the 30 places.
  ASSERT_EQ(messages.size(), 32);
  EXPECT_EQ(messages[0]["role"], "system");
  // The newest 30 of messages 0 to 39 are 10 to 39, and the newest-first list is reversed so that
  // the oldest comes first.
  EXPECT_EQ(messages[1]["content"], "message 10");
  EXPECT_EQ(messages[30]["content"], "message 39");
  EXPECT_EQ(messages[30]["role"], "assistant");
  EXPECT_EQ(messages[31]["content"], "What is this?");
  const auto continued =
      cloud_turn::buildRequestMessages(QString(), false, chat, QStringLiteral("me"), QString(), true);
  // With the second argument false there is no system message, so this is 30 texts plus the
  // continue marker.
  ASSERT_EQ(continued.size(), 31);
  EXPECT_EQ(continued.back()["content"], "<continue>");
}

TEST_F(CloudTurnTest, ToolPathNeedsSwitchToolAndCapableModel) {
  CloudModel capable;
  capable.supportsToolCalling = true;
  EXPECT_TRUE(cloud_turn::useToolPath(true, 1, capable));
  // A model that is not known counts as one that cannot call tools.
  EXPECT_FALSE(cloud_turn::useToolPath(true, 1, std::nullopt));
  EXPECT_FALSE(cloud_turn::useToolPath(true, 0, capable));
  EXPECT_FALSE(cloud_turn::useToolPath(false, 3, capable));
  const auto messages =
      cloud_turn::buildRequestMessages(QStringLiteral("s"), false, {}, QStringLiteral("me"), QStringLiteral("x"), true);
  // The system text "s" is left out because its switch is false, and the continue flag puts the
  // marker in place of the prompt "x".
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0]["content"], "<continue>");
}

}  // namespace
}  // namespace corvelle::test
