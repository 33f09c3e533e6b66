/*
 * Shows one wiki page as rendered Markdown and follows its links to other pages of the same wiki.
 * The page text goes through linkify, which turns each [[target]] outside code into a wiki: link,
 * then through the sanitizer into the body. A clicked link comes back through the body's link
 * handler to followLink, which decodes the title and looks it up in the store. linkify and
 * followLink must agree on the URL form, since one encodes what the other decodes.
 */
#include "wiki/ui/screen_wiki_page.h"

#include "conversation/rendering/markdown_sanitize.h"
#include "conversation/ui/message/markdown_body.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"
#include "wiki/ui/wiki_share_sheet.h"
#include "wiki/wiki_export.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace corvelle::app {

QString ScreenWikiPage::linkify(const QString& markdown) {
  static const QRegularExpression link(WikiStore::linkPattern());
  // Code shows its brackets as written.
  return wiki_export::outsideCode(markdown, [](const QString& text) {
    // Copies the text between matches unchanged; `last` is where the previous match ended. "see
    // [[A b]] now" becomes "see [A b](wiki:A%20b) now".
    QString out;
    qsizetype last = 0;
    auto it = link.globalMatch(text);
    while (it.hasNext()) {
      const auto m = it.next();
      const QString target = m.captured(1).trimmed();
      out += text.mid(last, m.capturedStart() - last);
      // Parentheses are encoded too: an unbalanced one would end the Markdown link early.
      out += QStringLiteral("[") + target + QStringLiteral("](wiki:") +
             QString::fromLatin1(target.toUtf8().toPercentEncoding("!~*'")) + QStringLiteral(")");
      last = m.capturedEnd();
    }
    // Adds the tail after the last match; without any match `last` is still 0 and the text comes
    // back whole.
    return out + text.mid(last);
  });
}

ScreenWikiPage::ScreenWikiPage(WikiStore store, QString wiki, WikiPage page, QWidget* parent)
    : QWidget(parent), _store(std::move(store)), _wiki(std::move(wiki)), _page(std::move(page)) {
  const auto& l = AppLocalizations::current();
  setObjectName(QStringLiteral("screenWikiPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(16, 8, 8, 8);
  _title = new QLabel(_page.title, this);
  // Plain text keeps a title that contains tags from being rendered as rich text.
  _title->setTextFormat(Qt::PlainText);
  _title->setObjectName(QStringLiteral("title"));
  _title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
  _share = new QToolButton(this);
  _share->setObjectName(QStringLiteral("share"));
  _share->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  _share->setToolTip(l.wikiSharePage());
  _share->setAccessibleName(l.wikiSharePage());
  bar->addWidget(_title, 1);
  bar->addWidget(_share);
  outer->addLayout(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget(scroll);
  auto* centre = new QHBoxLayout(holder);
  _column = new QWidget(holder);
  // On wider windows the layout centres the capped column in the space left over.
  _column->setMaximumWidth(720);
  auto* columnLayout = new QVBoxLayout(_column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  _body = new MarkdownBody(_column);
  _body->setLivePreviews(false);  // HTML and SVG fences stay code
  _body->setLinkHandler([this](const QUrl& url) { followLink(url); });
  // Links are rewritten before sanitizing, so the sanitizer must let the wiki: scheme through or
  // no link would work.
  _body->setMarkdown(sanitizeMarkdown(linkify(_page.content)));
  columnLayout->addWidget(_body);
  columnLayout->addStretch(1);
  centre->addWidget(_column);
  scroll->setWidget(holder);
  outer->addWidget(scroll, 1);

  connect(_share, &QToolButton::clicked, this,
          [this] { platform::detach(showWikiPageShareSheet(this, _page), "wiki page share"); });
}

// The margin follows the width of the whole window, not of this widget; a window exactly 720 wide
// still counts as narrow.
void ScreenWikiPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // 24 points each side on wide windows, 16 on narrow ones; 16 on top, 24 below.
  const int side = window()->width() > 720 ? 24 : 16;
  if (auto* layout = _column->parentWidget()->layout()) layout->setContentsMargins(side, 16, side, 24);
}

void ScreenWikiPage::followLink(const QUrl& url) {
  if (!url.isValid() || url.scheme() != QLatin1String("wiki") || !url.host().isEmpty()) return;  // no other link acts
  // Full decoding restores the title as the store knows it, so %2F is a slash again and %25 a
  // percent sign.
  const QString target = url.path(QUrl::FullyDecoded);
  if (target.isEmpty()) return;
  std::optional<WikiPage> found;
  try {
    found = _store.page(_wiki, target);
  } catch (const WikiError&) {
    return;  // the file vanished between lookup and read
  }
  if (!found) {
    const QString text = AppLocalizations::current().wikiPageNotWritten(target);
    // `notice` gets the text first, so it sees the message even when no snack bar can be shown.
    if (notice) notice(text);
    SnackBar bar;
    bar.text = text;
    showSnackBarIfPossible(this, bar);
    return;
  }
  // The page is a local here, so a receiver that needs it after the call returns must copy it.
  if (openPage) openPage(*found);
}

}  // namespace corvelle::app
