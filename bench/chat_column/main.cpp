// Frame time of the message list: a chat of 5,000 mixed messages (short and long texts,
// code, lists, headings, tables, quotes, images, audio files) scrolled end to end and a reply streamed into it in
// 2,000 pieces, against the same list of plain one-line texts. A frame is the layout plus
// painting the view into an image. Text messages of the chat go through the painter the app
// installs at start (the rich message item), as in the app; the one-line list is drawn by the
// list's own plain painter. A further line gives the one-line list under the rich painter.
// Prints the figures and a last line "ratio=<chat over the plain one-line list>" (goal <= 3,
// and a chat frame under 16 ms).

#include "chat_session/session_state.h"
#include "conversation/message_list_model.h"
#include "conversation/ui/chat_list_view.h"
#include "conversation/ui/message/rich_message_painter.h"
#include "conversation/ui/message_item_painter.h"
#include "conversation/ui/plain_message_painter.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace corvelle::app;

namespace {

constexpr int kMessages = 5000;
constexpr int kPieces = 2000;

QString imageUri() {
  QImage img(64, 48, QImage::Format_RGB32);
  img.fill(QColor(0x55, 0x88, 0xCC));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

QString mixedText(int i) {
  static const QStringList bodies{
      QStringLiteral("Sure."),
      QStringLiteral("Here is a longer answer that explains the idea in a few sentences, so that the text wraps "
                     "over several lines of the column and the layout has some real work to do for this row."),
      QStringLiteral("```python\ndef add(a, b):\n    return a + b\n\nprint(add(2, 3))\n```"),
      QStringLiteral("- first point\n- second point with more words\n- third point\n\n**Bold** and *italic* text."),
      QStringLiteral("A paragraph.\n\nAnother paragraph that goes on for a while and mentions several things, "
                     "places and people, and then ends.\n\nA third one."),
      QStringLiteral("## Figures\n\n| Item | Count |\n|---|---|\n| apples | 3 |\n| pears | 12 |\n\n"
                     "> A quoted line with a [link](https://example.com)."),
  };
  return bodies.at(i % bodies.size());
}

QList<ChatMessage> buildChat(bool mixed, const QString& image) {
  QList<ChatMessage> list;  // newest first
  for (int i = kMessages - 1; i >= 0; --i) {
    ChatMessage m;
    m.id = QStringLiteral("m%1").arg(i);
    m.authorId = i % 2 ? assistant().id : user().id;
    m.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000LL + i * 45000LL);
    if (!mixed) {
      m.text = QStringLiteral("Message %1").arg(i);
    } else if (i % 50 == 7) {
      m.kind = ChatMessage::Kind::Image;
      m.text = QStringLiteral("photo.png");
      m.imageUri = image;
      m.metadata.insert(QStringLiteral("width"), 64.0);
      m.metadata.insert(QStringLiteral("height"), 48.0);
    } else if (i % 50 == 21) {
      m.kind = ChatMessage::Kind::File;
      m.text = QStringLiteral("voice.wav");
      m.imageSize = 123456;
      m.mimeType = QStringLiteral("audio/wav");
    } else {
      m.text = mixedText(i);
    }
    list << m;
  }
  return list;
}

struct Figures {
  double scrollMs = 0;
  double streamMs = 0;
  int scrollFrames = 0;
  int streamFrames = 0;
};

Figures run(bool mixed, bool richText) {
  auto& list = messages();
  list = buildChat(mixed, imageUri());
  MessageListModel model;
  model.setLocalAuthorId(user().id);
  ChatListView view;
  view.resize(900, 700);
  for (auto kind : {ChatMessage::Kind::Text, ChatMessage::Kind::Image, ChatMessage::Kind::File}) {
    if (kind == ChatMessage::Kind::Text && richText && textMessagePainterFactory())
      view.setPainter(kind, textMessagePainterFactory()());
    else
      view.setPainter(kind, std::make_unique<PlainMessagePainter>());
  }
  view.setMessageWidthRule([](int w) { return std::min(920, w); });
  view.setModel(&model);
  model.sync(list);
  view.show();
  view.layoutNow();
  QImage frame(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  // A frame as the app's event loop makes it: what was posted (deferred deletions, timers
  // due now) runs, then the view paints.
  const auto paint = [&]() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    frame.fill(Qt::white);
    view.viewport()->render(&frame);
  };

  Figures f;
  QElapsedTimer timer;
  // End to end: from the newest message to the oldest, a wheel step at a time.
  auto* bar = view.verticalScrollBar();
  timer.start();
  for (int guard = 0; guard < 100000; ++guard) {
    const int before = bar->value();
    bar->setValue(before - 120);
    view.layoutNow();
    paint();
    ++f.scrollFrames;
    if (bar->value() == 0 && before == 0) break;
  }
  f.scrollMs = timer.nsecsElapsed() / 1e6;

  // Back at the bottom, a reply streams in.
  view.scrollToBottom();
  ChatMessage reply;
  reply.id = QStringLiteral("reply");
  reply.authorId = assistant().id;
  reply.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000LL + kMessages * 45000LL);
  list.prepend(reply);
  model.sync(list);
  view.layoutNow();
  timer.restart();
  for (int i = 0; i < kPieces; ++i) {
    list[0].text += mixed ? QStringLiteral("word%1 ").arg(i % 10) + (i % 40 == 39 ? QStringLiteral("\n\n") : QString())
                          : QStringLiteral("w");
    if (!mixed && list[0].text.size() > 60) list[0].text = QStringLiteral("w");  // stays one line
    model.sync(list);
    view.layoutNow();
    paint();
    ++f.streamFrames;
  }
  f.streamMs = timer.nsecsElapsed() / 1e6;
  list.clear();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  resetSessionForTesting();
  // As the app's start-up does.
  RichMessagePainter::install();
  run(false, false);  // warm-up: fonts and caches
  run(true, true);
  const Figures plain = run(false, false);
  const Figures chat = run(true, true);
  const Figures plainRich = run(false, true);
  const auto perFrame = [](double ms, int frames) { return frames ? ms / frames : 0.0; };
  std::printf("plain one-line list: scroll %d frames, %.3f ms/frame; stream %d pieces, %.3f ms/frame\n",
              plain.scrollFrames, perFrame(plain.scrollMs, plain.scrollFrames), plain.streamFrames,
              perFrame(plain.streamMs, plain.streamFrames));
  std::printf("mixed chat:          scroll %d frames, %.3f ms/frame; stream %d pieces, %.3f ms/frame\n",
              chat.scrollFrames, perFrame(chat.scrollMs, chat.scrollFrames), chat.streamFrames,
              perFrame(chat.streamMs, chat.streamFrames));
  std::printf(
      "one-line list under the rich painter: scroll %d frames, %.3f ms/frame; stream %d pieces, %.3f "
      "ms/frame\n",
      plainRich.scrollFrames, perFrame(plainRich.scrollMs, plainRich.scrollFrames), plainRich.streamFrames,
      perFrame(plainRich.streamMs, plainRich.streamFrames));
  const auto frameOf = [&](const Figures& f) {
    return perFrame(f.scrollMs + f.streamMs, f.scrollFrames + f.streamFrames);
  };
  const double plainFrame = frameOf(plain);
  const double chatFrame = frameOf(chat);
  std::printf("chat over the one-line list under the rich painter: %.2f\n", chatFrame / frameOf(plainRich));
  std::printf("frame time: chat %.3f ms (goal < 16), plain %.3f ms (goal: ratio <= 3)\n", chatFrame, plainFrame);
  std::printf("ratio=%.2f\n", chatFrame / plainFrame);
  return 0;
}
