// Streams a mixed 20,000-character reply in 2,000 pieces through the renderer the message
// view uses (block parse, rich text into a laid-out document, code highlighting) and
// compares the total with one render of the finished text. A second case streams a long
// reply, a 100 KB code block in 200 pieces, through the message list the app shows (the rich
// message item, one frame painted per piece) against one frame of the finished reply.
// Prints both ratios (the long reply's goal: <= 5) and last "ratio=<the larger>". Before it, a
// 5 MB single-line reply in the same list: the time of its first frame and the longest the
// event loop then waits while the rest is laid out (goal for both: under a second).
#include "chat_session/session_state.h"
#include "conversation/message_list_model.h"
#include "conversation/rendering/block_document.h"
#include "conversation/rendering/code_highlighter.h"
#include "conversation/rendering/markdown_html.h"
#include "conversation/rendering/streaming_markdown.h"
#include "conversation/ui/chat_list_view.h"
#include "conversation/ui/message/markdown_body.h"
#include "conversation/ui/message/rich_message_painter.h"
#include "conversation/ui/message_item_painter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace corvelle::app;

namespace {

QString buildReply(int target) {
  const QString parts[] = {
      QStringLiteral("## Section %1\n\nThis paragraph explains **step %1** with *emphasis*, `inline code`, a "
                     "[link](https://example.org/%1) and a formula $a_%1 = b^2 + c$. It goes on for a while so that "
                     "it reads like prose a model would write.\n\n"),
      QStringLiteral("- first point about %1\n- second point with `code`\n- third point, longer, with more words in "
                     "it\n\n1. numbered one\n2. numbered two\n\n"),
      QStringLiteral("```python\ndef handler_%1(items):\n    \"\"\"Sum the values.\"\"\"\n    total = 0\n    for item "
                     "in items:\n        total += item.value  # add\n    return total\n```\n\n"),
      QStringLiteral("| name | value | note |\n|---|---:|---|\n| a%1 | 1 | first |\n| b | 2 | second |\n\n"),
      QStringLiteral("> A quoted remark number %1 that spans\n> two lines of text.\n\n"),
      QStringLiteral("```js\nconst x%1 = [1, 2, 3].map((v) => v * 2);\nconsole.log(x%1);\n```\n\n"),
      QStringLiteral("\\[\n\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}\n\\]\n\n"),
  };
  QString out;
  for (int i = 0; out.size() < target; ++i) {
    const QString& part = parts[i % 7];
    out += part.contains(QLatin1String("%1")) ? part.arg(i) : part;
  }
  return out.left(target);
}

// What the view does with the blocks from `first` on.
struct Renderer {
  MarkdownStyle style;
  std::vector<std::unique_ptr<QTextDocument>> docs;
  std::vector<std::unique_ptr<BlockDocument>> views;
  std::map<size_t, std::unique_ptr<CodeHighlighter>> code;
  double sink = 0;

  void render(const StreamingMarkdown& model, size_t first) {
    const auto& blocks = model.blocks();
    docs.resize(blocks.size());
    views.resize(blocks.size());
    for (size_t i = first; i < blocks.size(); ++i) {
      const MdNode& n = blocks[i].node;
      if (n.kind == MdNode::Kind::CustomCodeBlock || n.kind == MdNode::Kind::HtmlPreview ||
          n.kind == MdNode::Kind::SvgPreview) {
        auto& h = code[i];
        if (!h) h = std::make_unique<CodeHighlighter>(n.language);
        h->update(n.text);
        sink += double(h->lines().size());
        continue;
      }
      code.erase(i);
      MdNode doc;
      const MdNode* root = &n;
      if (n.kind != MdNode::Kind::Document) {
        doc.kind = MdNode::Kind::Document;
        doc.children.push_back(n);
        root = &doc;
      }
      if (!docs[i]) {
        docs[i] = std::make_unique<QTextDocument>();
        docs[i]->setTextWidth(700);
        views[i] = std::make_unique<BlockDocument>(docs[i].get());
      }
      views[i]->render(*root, style);
      sink += docs[i]->size().height();
    }
  }
};

QString longCode(int target) {
  QString code = QStringLiteral("```python\n");
  for (int i = 0; code.size() < target; ++i)
    code += QStringLiteral("def step_%1(values):\n    return [v * %1 for v in values if v > 0]  # step %1\n").arg(i);
  return code + QStringLiteral("```");
}

// The list as the chat shows it, painting one frame of the given reply texts in turn; the
// time of all the frames.
double listFrames(const std::vector<QString>& texts) {
  auto& list = messages();
  ChatMessage question;
  question.id = QStringLiteral("q");
  question.authorId = user().id;
  question.text = QStringLiteral("Write the module.");
  ChatMessage reply;
  reply.id = QStringLiteral("r");
  reply.authorId = assistant().id;
  list = {reply, question};
  MessageListModel model;
  model.setLocalAuthorId(user().id);
  ChatListView view;
  view.resize(900, 700);
  view.setPainter(ChatMessage::Kind::Text, textMessagePainterFactory()());
  view.setMessageWidthRule([](int w) { return std::min(920, w); });
  view.setModel(&model);
  model.sync(list);
  view.show();
  view.layoutNow();
  QImage frame(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  QElapsedTimer t;
  t.start();
  for (const QString& text : texts) {
    list[0].text = text;
    model.sync(list);
    view.layoutNow();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    frame.fill(Qt::white);
    view.viewport()->render(&frame);
  }
  const double ms = double(t.nsecsElapsed()) / 1e6;
  list.clear();
  return ms;
}

// The single-line reply: its first frame, then the event loop until no text of the item is
// still being laid out, timing the gaps between turns of the loop.
struct SingleLine {
  double firstFrameMs = 0;
  double longestGapMs = 0;
  double totalMs = 0;
};

SingleLine singleLine(const QString& text) {
  auto& list = messages();
  ChatMessage reply;
  reply.id = QStringLiteral("line");
  reply.authorId = assistant().id;
  reply.text = text;
  list = {reply};
  MessageListModel model;
  model.setLocalAuthorId(user().id);
  ChatListView view;
  view.resize(900, 700);
  view.setPainter(ChatMessage::Kind::Text, textMessagePainterFactory()());
  view.setMessageWidthRule([](int w) { return std::min(920, w); });
  view.setModel(&model);
  view.show();
  QImage frame(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  SingleLine out;
  QElapsedTimer total;
  total.start();
  model.sync(list);
  view.layoutNow();
  frame.fill(Qt::white);
  view.viewport()->render(&frame);
  out.firstFrameMs = double(total.nsecsElapsed()) / 1e6;
  // Laid out when no part of the text waits to be drawn.
  const auto pending = [] {
    for (QWidget* w : QApplication::allWidgets())
      if (auto* text = qobject_cast<TextBlockView*>(w); text && text->isPending()) return true;
    return false;
  };
  QElapsedTimer gap;
  gap.start();
  QTimer tick;
  tick.setInterval(0);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    out.longestGapMs = std::max(out.longestGapMs, double(gap.nsecsElapsed()) / 1e6);
    gap.restart();
  });
  tick.start();
  while (pending()) {
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    view.layoutNow();
    frame.fill(Qt::white);
    view.viewport()->render(&frame);
  }
  out.totalMs = double(total.nsecsElapsed()) / 1e6;
  list.clear();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  resetSessionForTesting();
  RichMessagePainter::install();
  const QString reply = buildReply(20000);
  const int pieces = 2000;
  const qsizetype step = reply.size() / pieces;

  std::vector<double> once;
  for (int r = 0; r < 5; ++r) {
    QElapsedTimer t;
    t.start();
    StreamingMarkdown model;
    Renderer renderer;
    renderer.render(model, model.update(reply));
    once.push_back(double(t.nsecsElapsed()) / 1e6);
  }
  std::sort(once.begin(), once.end());

  // The pieces as the turn pipeline hands them over: the whole reply so far each time,
  // made before the clock starts.
  std::vector<QString> prefixes;
  for (int i = 1; i <= pieces; ++i) prefixes.push_back(i == pieces ? reply : reply.left(step * i));

  std::vector<double> streamed;
  size_t blocks = 0;
  for (int r = 0; r < 3; ++r) {
    QElapsedTimer t;
    t.start();
    StreamingMarkdown model;
    Renderer renderer;
    for (const QString& prefix : prefixes) renderer.render(model, model.update(prefix));
    streamed.push_back(double(t.nsecsElapsed()) / 1e6);
    blocks = model.blocks().size();
  }
  std::sort(streamed.begin(), streamed.end());

  // The fastest run of each: the machine's other load only ever adds time.
  const double a = streamed[0], b = once[0];
  std::printf("mixed reply: %lld characters, %zu blocks, %d pieces\n", static_cast<long long>(reply.size()), blocks,
              pieces);
  std::printf("mixed streamed: %.1f ms in total (best of 3)\n", a);
  std::printf("mixed once: %.2f ms (best of 5)\n", b);
  std::printf("mixed ratio: %.2f\n", a / b);

  const QString code = longCode(100 * 1024);
  const int codePieces = 200;
  std::vector<QString> codePrefixes;
  for (int i = 1; i <= codePieces; ++i)
    codePrefixes.push_back(i == codePieces ? code : code.left(code.size() * i / codePieces));
  listFrames({code});  // warm-up: fonts and caches
  std::vector<double> codeOnce, codeStreamed;
  for (int r = 0; r < 3; ++r) codeOnce.push_back(listFrames({code}));
  for (int r = 0; r < 2; ++r) codeStreamed.push_back(listFrames(codePrefixes));
  std::sort(codeOnce.begin(), codeOnce.end());
  std::sort(codeStreamed.begin(), codeStreamed.end());
  const double c = codeStreamed[0], d = codeOnce[0];
  std::printf("long reply: a %lld-character code block in %d pieces, a list frame per piece\n",
              static_cast<long long>(code.size()), codePieces);
  std::printf("long streamed: %.1f ms in total (best of 2), %.2f ms a frame\n", c, c / codePieces);
  std::printf("long once: %.1f ms (best of 3)\n", d);
  std::printf("long ratio: %.2f (goal <= 5)\n", c / d);
  std::vector<SingleLine> lines;
  for (int r = 0; r < 2; ++r) lines.push_back(singleLine(QStringLiteral("word ").repeated(1024 * 1024)));
  const auto best = *std::min_element(lines.begin(), lines.end(), [](const SingleLine& x, const SingleLine& y) {
    return std::max(x.firstFrameMs, x.longestGapMs) < std::max(y.firstFrameMs, y.longestGapMs);
  });
  std::printf("single line: a 5 MB reply of one paragraph (best of 2)\n");
  std::printf("single first frame: %.1f ms, longest wait of the event loop after it: %.1f ms (goal < 1000 each)\n",
              best.firstFrameMs, best.longestGapMs);
  std::printf("single laid out whole after: %.1f ms\n", best.totalMs);
  std::printf("ratio=%.2f\n", std::max(a / b, c / d));
  return 0;
}
