/*
 * Builds one PDF from stored chat texts in two passes. The first collects the distinct SVG sources
 * and formulas of the selected chats and draws them into two maps. The second turns each chat into
 * blocks with the help of those maps and adds them to one shared PdfPageLayout, whose finish call
 * comes last and yields the bytes. A chat that throws or is refused by the layout costs only
 * itself: it leaves a line in skippedChats and the loop goes on.
 */
#include "export/chat_pdf_export.h"

#include "conversation/rendering/preview_html.h"
#include "conversation/rendering/reply_segments.h"
#include "export/chat_export_records.h"
#include "export/pdf_page_layout.h"
#include "l10n/localization.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace corvelle::app {

namespace {

// A list keeps the order of first sight, which decides which formulas are drawn before the time
// budget runs out. Each call searches the whole list.
void addUnique(QStringList& list, const QString& value) {
  if (!list.contains(value)) list << value;
}

PdfSpan coloured(PdfSpan span, const QColor& color) {
  span.color = color;
  return span;
}

PdfBlock column(std::vector<PdfBlock> children, double indent, double below) {
  PdfBlock c;
  c.kind = PdfBlock::Kind::Column;
  c.children = std::move(children);
  c.insetLeft = indent;
  c.below = below;
  return c;
}

// The blocks of one chat; throws when a field or message cannot be read.
std::vector<PdfBlock> chatBlocks(const nlohmann::json& chat, const FormulaImages& formulas, const SvgImages& svgs,
                                 PdfCharset charset) {
  // Stored text put straight into a span must pass through here to fit the character set; markdown
  // text goes to the parser together with `charset` instead.
  auto clean = [charset](const QString& s) { return sanitizeForPdf(s, charset); };
  const QString title = chat_export::textField(chat, "title", QStringLiteral("Untitled Chat"));
  const QString model = chat_export::textField(chat, "model");
  const QString timestamp = chat_export::textField(chat, "timestamp");
  const nlohmann::json messages = chat_export::messagesOf(chat);

  // The blocks are handed over only at the end, so a throw in the loop below discards them all and
  // no half-read chat reaches the layout.
  std::vector<PdfBlock> blocks;
  blocks.push_back(PdfBlock::text({pdfSpan(clean(title), 26, true)}, 8));
  QStringList meta;
  if (!model.isEmpty()) meta << QStringLiteral("Model: ") + clean(model);
  if (const auto created = chat_export::formatCreated(timestamp)) meta << QStringLiteral("Created: ") + *created;
  if (!meta.isEmpty())
    blocks.push_back(
        PdfBlock::text({coloured(pdfSpan(meta.join(QStringLiteral("  ")), 11), QColor(0x61, 0x61, 0x61))}, 16));
  if (messages.empty()) {
    blocks.push_back(
        PdfBlock::text({coloured(pdfSpan(QStringLiteral("No messages in this chat"), 12), QColor(0x9E, 0x9E, 0x9E))}));
    return blocks;
  }
  for (const auto& message : messages) {
    if (!message.is_object()) throw std::runtime_error("a message is not a map");
    const QString type = chat_export::textField(message, "type", QStringLiteral("text"));
    if (type == QStringLiteral("image")) {
      const QString name = chat_export::textField(message, "name", QStringLiteral("Image"));
      blocks.push_back(
          PdfBlock::text({pdfSpan(clean(QStringLiteral("[Image: ") + name + QLatin1Char(']')), 11, false, true)}, 8));
      continue;
    }
    // Messages of other kinds are passed over without a note in the result. An empty type counts
    // as text, and a missing one has already become "text" through the fallback.
    if (!type.isEmpty() && type != QStringLiteral("text")) continue;
    const QString role = chat_export::textField(message, "role");
    // Any other role, a missing one included, is labelled Assistant, but the thinking text below
    // is read only for the exact role "assistant".
    const QString label = role == QStringLiteral("system") ? QStringLiteral("System")
                          : role == QStringLiteral("user") ? QStringLiteral("User")
                                                           : QStringLiteral("Assistant");
    blocks.push_back(PdfBlock::text({pdfSpan(label, 16, true)}, 6, 14));
    if (role == QStringLiteral("assistant")) {
      const auto metadata = message.find("metadata");
      if (metadata != message.end() && metadata->is_object()) {
        const QString thinking = chat_export::textField(*metadata, "thinking");
        if (!thinking.isEmpty()) {
          blocks.push_back(PdfBlock::text({pdfSpan(QStringLiteral("Thinking Process:"), 11)}, 4));
          for (auto& b : parseMarkdownToPdfBlocks(thinking, formulas, svgs, charset)) {
            // The gaps are read before the block is moved from, then set on the wrapping column,
            // so the column asks for the same spacing as the block inside it.
            const double above = b.above, below = b.below;
            PdfBlock indented = column({std::move(b)}, 8, below);
            indented.above = above;
            blocks.push_back(std::move(indented));
          }
          // The extra gap goes to whichever block came last: the final indented one, or the
          // heading when the thinking text gave no blocks.
          if (!blocks.empty()) blocks.back().below += 8;
        }
      }
    }
    auto content = parseMarkdownToPdfBlocks(chat_export::textField(message, "content"), formulas, svgs, charset);
    for (auto& b : content) blocks.push_back(std::move(b));
    // When the content gives no blocks, this gap falls on the role label or on the last thinking
    // block.
    if (!blocks.empty()) blocks.back().below += 4;
  }
  return blocks;
}

}  // namespace

// Characters outside the kept set are dropped rather than replaced: "Q&A: part 2" on 1 May 2024
// gives "corvelle-QA-part-2-2024-05-01.pdf".
QString chatPdfFileName(const QString& title, const QDate& date) {
  QString cleaned;
  for (const QChar c : title)
    if (c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char(' ') || c == QLatin1Char('-')) cleaned += c;
  cleaned.replace(QLatin1Char(' '), QLatin1Char('-'));
  if (title.isEmpty()) cleaned = QStringLiteral("chat");
  return QStringLiteral("corvelle-") + cleaned + QLatin1Char('-') + date.toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".pdf");
}

// chatToPdf files the pictures under this key, so storing and looking up must build it the same
// way or the formula finds no picture. "a\n  + b" becomes "a + b"; blanks within a line stay as
// they are.
QString formulaKey(const QString& formula) {
  QStringList lines = formula.split(QLatin1Char('\n'));
  for (QString& l : lines) l = l.trimmed();
  return lines.join(QLatin1Char(' ')).trimmed();
}

QStringList extractLatexExpressions(const QString& text) {
  // Each pattern runs over the whole text in turn, so results are grouped by pattern and not by
  // position: "$a$ then $$b$$" gives b, then a. The look-arounds keep the last pattern from
  // starting or ending on half of a "$$", and without the dot option it stays within one line.
  static const QRegularExpression patterns[] = {
      QRegularExpression(QStringLiteral(R"(\$\$(.+?)\$\$)"), QRegularExpression::DotMatchesEverythingOption),
      QRegularExpression(QStringLiteral(R"(\\\[(.+?)\\\])"), QRegularExpression::DotMatchesEverythingOption),
      QRegularExpression(QStringLiteral(R"(\\begin\{equation\}(.+?)\\end\{equation\})"),
                         QRegularExpression::DotMatchesEverythingOption),
      QRegularExpression(QStringLiteral(R"((?<!\$)\$(?!\$)(.+?)(?<!\$)\$(?!\$))"))};
  QStringList out;
  for (const auto& re : patterns)
    for (auto it = re.globalMatch(text); it.hasNext();) {
      const QString f = it.next().captured(1).trimmed();
      if (!f.isEmpty()) addUnique(out, f);
    }
  return out;
}

std::optional<QImage> rasteriseSvg(const QString& source, double fitWidth, double pixelRatio) {
  // Only what the reply holds is drawn: no file or address it names is read.
  QSvgRenderer renderer(inertHtml(source).toUtf8());
  if (!renderer.isValid()) return std::nullopt;
  const QSizeF size = renderer.defaultSize();
  const double w = size.width(), h = size.height();
  // With `fitWidth` 800, a drawing 400 wide is scaled by 2 to 800 pixels, one 100 wide stops at
  // factor 4 and gives 400, and one 10000 wide stops at 0.1 and gives 1000. A width of zero takes
  // factor 1 to avoid the division and is then refused by the size check.
  const double s = (std::isnan(w) || w <= 0) ? 1.0 : std::clamp(fitWidth / w, 0.1, 4.0);
  const double r = pixelRatio * s;
  const int rw = int(std::ceil(w * r)), rh = int(std::ceil(h * r));
  if (rw <= 0 || rh <= 0 || rw > 16384 || rh > 16384) return std::nullopt;
  QImage image(rw, rh, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory, so without the fill the undrawn parts would show
  // garbage.
  image.fill(Qt::transparent);
  {
    // The enclosing block ends the painter before the image is returned.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, rw, rh));
  }
  return image;
}

SvgImages preRenderSvgsForPdf(const QStringList& sources) {
  SvgImages images;
  for (const QString& source : sources) {
    const auto image = rasteriseSvg(source, 800.0);
    if (!image) continue;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The key is the source as passed in, not the text inertHtml made of it. A drawing that cannot
    // be encoded is left out like one that does not load.
    if (image->save(&buffer, "PNG")) images.insert(source, png);
  }
  return images;
}

ChatPdfResult chatToPdf(const QStringList& chats, const ChatPdfOptions& options) {
  ChatPdfResult result;
  const QStringList selected = chat_export::selectEntries(chats, options.specificChatUuid);

  // Every distinct SVG and formula is drawn once, however often it occurs.
  QStringList svgSources, formulaTexts;
  for (const QString& entry : selected) {
    const auto chat = chat_export::decodeEntry(entry);
    // Nothing is reported in this pass; the second pass meets the same unreadable chat and records
    // it once.
    if (!chat) continue;
    nlohmann::json messages;
    try {
      messages = chat_export::messagesOf(*chat);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& message : messages) {
      if (!message.is_object()) continue;
      const auto content = message.find("content");
      if (content == message.end() || !content->is_string() || content->get<std::string>().empty()) continue;
      const QString text = QString::fromStdString(content->get<std::string>());
      for (const auto& segment : extractMessageSegments(text))
        if (segment.isCode && segment.isSvg()) addUnique(svgSources, segment.content);
      // Reducing to the key first means formulas that differ only in line breaks are drawn once.
      // The renderer receives the key, not the original text.
      for (const QString& f : extractLatexExpressions(text)) addUnique(formulaTexts, formulaKey(f));
    }
  }
  const SvgImages svgs = preRenderSvgsForPdf(svgSources);
  FormulaImages formulas;
  if (options.renderFormula) {
    QElapsedTimer clock;
    clock.start();
    for (const QString& f : formulaTexts) {
      // The clock is read between formulas, so a drawing begun at 9900 ms of a 10000 ms budget
      // still runs to its end.
      if (clock.elapsed() > options.formulaBudgetMs) break;  // the rest are written as text
      try {
        // A renderer that throws or returns nothing costs only this picture: the formula stays out
        // of the map, like those past the budget.
        if (auto image = options.renderFormula(f)) formulas.insert(f, *image);
      } catch (...) {
      }
    }
  }

  PdfPageLayout layout;
  int position = 0;
  for (const QString& entry : selected) {
    // Counts unreadable entries too, so "Chat 3" is the third selected entry and not the third one
    // exported.
    ++position;
    const auto chat = chat_export::decodeEntry(entry);
    if (!chat) {
      result.skippedChats << QStringLiteral("Chat %1: not readable").arg(position);
      continue;
    }
    QString name = QStringLiteral("Chat %1").arg(position);
    // This runs outside the try, so the kind is tested by hand: textField would throw on a title
    // that is a number and end the whole export.
    if (const auto t = chat->find("title"); t != chat->end() && t->is_string())
      name = QString::fromStdString(t->get<std::string>());
    try {
      QString error;
      if (!layout.addFlow(chatBlocks(*chat, formulas, svgs, options.charset), &error))
        result.skippedChats << name + QStringLiteral(": ") + error;
      else
        ++result.exportedChats;
    } catch (const std::exception& e) {
      result.skippedChats << name + QStringLiteral(": ") + QString::fromUtf8(e.what());
    }
  }
  // One chat asked for and not laid out: there is nothing to save.
  if (options.specificChatUuid && result.exportedChats == 0) {
    // No skipped chat means that no entry had the uuid, because a matching chat that failed has
    // left its line in the list.
    result.error = result.skippedChats.isEmpty() ? AppLocalizations::current().exportChatNotFound()
                                                 : result.skippedChats.join(QLatin1Char('\n'));
    return result;
  }
  QString error;
  auto pdf = layout.finish(&error);
  if (!pdf) {
    result.error = error;
    return result;
  }
  result.ok = true;
  result.pdf = std::move(*pdf);
  // An export of the whole list gets here even when every chat was skipped; the reported count is
  // still at least 1.
  result.pageCount = std::max(1, layout.pageCount());
  return result;
}

}  // namespace corvelle::app
