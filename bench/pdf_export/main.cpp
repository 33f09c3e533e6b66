// Times chatToPdf on a 200-message chat against QTextDocument::print of the same Markdown to
// a PDF writer, several rounds each; prints both medians, the page counts and the ratio.
#include "bench_support.h"
#include "export/chat_pdf_export.h"
#include "export/markdown_export.h"
#include "export/pdf_page_layout.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

using corvelle::bench::median;

namespace {

QString chatEntry() {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant"}});
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      messages.push_back({{"role", "user"},
                          {"content", "Question " + std::to_string(i) +
                                          ": how do I sort a list and what does it cost in time and memory?"}});
      continue;
    }
    std::string reply = "## Answer " + std::to_string(i) +
                        "\nSorting a list takes **O(n log n)** comparisons with a good algorithm; the *merge* "
                        "sort keeps equal items in order.\n\n- first point about `std::sort`\n- second point with "
                        "more words so that the line wraps at least once on an A4 page of text\n\n1. step one\n2. "
                        "step two\n\n| Algorithm | Time | Stable |\n|---|---|---|\n| merge | n log n | yes |\n| quick "
                        "| n log n | no |\n\n```cpp\nstd::vector<int> v{3, 1, 2};\nstd::sort(v.begin(), v.end());\n"
                        "for (int x : v) std::printf(\"%d\\n\", x);\n```\n\n> A quoted remark.\n\nThe cost is "
                        "$n \\log n$ and in display form:\n$$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$\n";
    messages.push_back({{"role", "assistant"}, {"content", reply}});
  }
  nlohmann::ordered_json chat = {{"title", "Benchmark chat"},
                                 {"uuid", "bench"},
                                 {"model", "tiny"},
                                 {"messages", messages.dump()},
                                 {"timestamp", "2026-03-07T16:05:09"}};
  return QString::fromStdString(chat.dump());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QStringList chats = {chatEntry()};
  const QString markdown = corvelle::app::chatToMarkdown(chats);
  const int rounds = 5;
  std::vector<double> ours, theirs;
  int ourPages = 0, theirPages = 0;
  qsizetype ourBytes = 0, theirBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    QElapsedTimer t;
    t.start();
    const auto result = corvelle::app::chatToPdf(chats);
    ours.push_back(double(t.nsecsElapsed()) / 1e6);
    ourPages = result.pageCount;
    ourBytes = result.pdf.size();
    if (const QByteArray keep = qgetenv("BENCH_KEEP_PDF"); !keep.isEmpty() && r == 0) {
      QFile out(QString::fromUtf8(keep));
      if (out.open(QIODevice::WriteOnly)) out.write(result.pdf);
    }

    t.restart();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
      QPdfWriter writer(&buffer);
      writer.setResolution(72);
      writer.setPageSize(QPageSize(QPageSize::A4));
      writer.setPageMargins(QMarginsF(40, 40, 40, 40), QPageLayout::Point);
      QTextDocument doc;
      QFont font;
      font.setFamilies(corvelle::app::pdfFontFamilies());
      font.setPointSizeF(11);
      doc.setDefaultFont(font);
      doc.setMarkdown(markdown);
      doc.print(&writer);
      // print() lays out a copy on the writer's pages; the same page size gives its count.
      doc.setPageSize(QSizeF(writer.width(), writer.height()));
      theirPages = doc.pageCount();
    }
    theirs.push_back(double(t.nsecsElapsed()) / 1e6);
    theirBytes = bytes.size();
  }
  const double a = median(ours), b = median(theirs);
  std::printf("chat: 200 messages, %lld Markdown characters\n", static_cast<long long>(markdown.size()));
  std::printf("ours (chatToPdf): median %.1f ms, %d pages, %lld bytes\n", a, ourPages,
              static_cast<long long>(ourBytes));
  std::printf("QTextDocument::print: median %.1f ms, %d pages, %lld bytes\n", b, theirPages,
              static_cast<long long>(theirBytes));
  std::printf("ratio=%.3f\n", a / b);
  return 0;
}
