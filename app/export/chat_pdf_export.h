#pragma once

#include "export/markdown_pdf_layout.h"
#include "export/pdf_text.h"

#include <QByteArray>
#include <QDate>
#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::app {

// Draws one formula as a picture; none when it cannot.
using FormulaRenderer = std::function<std::optional<LatexImage>(const QString& formula)>;

struct ChatPdfOptions {
  std::optional<QString> specificChatUuid;
  // Without a renderer every formula is written as text.
  FormulaRenderer renderFormula;
  // Formula drawing as a whole stops after this long; the rest are written as text.
  int formulaBudgetMs = 10000;
  PdfCharset charset = PdfCharset::Unicode;
};

struct ChatPdfResult {
  bool ok = false;
  QByteArray pdf;
  int pageCount = 0;
  int exportedChats = 0;
  // One line per chat that could not be read or laid out: its title (or position) and why.
  QStringList skippedChats;
  QString error;  // when the writer failed
};

// The stored chats (one JSON text each) as one PDF: each chat on its own run of pages with a
// title block and one block per message. A chat that cannot be read or laid out is left out
// and named in `skippedChats`; only a failing writer fails the call, or, when one chat is
// asked for, that chat not being laid out (then `error` says why and there is no PDF).
ChatPdfResult chatToPdf(const QStringList& chats, const ChatPdfOptions& options = {});

// The formulas of a text in the order of the four patterns ($$…$$, \[…\], equation, $…$),
// each once, trimmed.
QStringList extractLatexExpressions(const QString& text);

// An SVG drawing as a picture about `fitWidth` pixels wide (scale limited to 0.1 … 4), then
// scaled by `pixelRatio`; none when it does not load or a side would pass 16384 pixels.
std::optional<QImage> rasteriseSvg(const QString& source, double fitWidth, double pixelRatio = 1.0);

// SVG sources as PNGs about 800 pixels wide (scale limited to 0.1 … 4); a source that fails to
// load is left out.
SvgImages preRenderSvgsForPdf(const QStringList& sources);

// The name offered when one chat is saved as PDF: "corvelle-<title>-<yyyy-MM-dd>.pdf", the
// title keeping letters, digits, "_", blanks (as "-") and "-"; "chat" without a title.
QString chatPdfFileName(const QString& title, const QDate& date);

// The key under which the layout looks a formula up: its lines trimmed and joined by blanks.
QString formulaKey(const QString& formula);

}  // namespace corvelle::app
