// Streams a mixed 20,000-character reply in 2,000 pieces through the renderer the message
// view uses (block parse, rich text into a laid-out document, code highlighting) and
// compares the total with one render of the finished text.
#include "conversation/rendering/block_document.h"
#include "conversation/rendering/code_highlighter.h"
#include "conversation/rendering/markdown_html.h"
#include "conversation/rendering/streaming_markdown.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTextDocument>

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

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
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
  std::printf("reply: %lld characters, %zu blocks, %d pieces\n", static_cast<long long>(reply.size()), blocks, pieces);
  std::printf("streamed: %.1f ms in total (best of 3)\n", a);
  std::printf("once: %.2f ms (best of 5)\n", b);
  std::printf("ratio=%.2f\n", a / b);
  return 0;
}
