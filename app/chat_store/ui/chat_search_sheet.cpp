/*
 * A search field drives an asynchronous search over the chats, and the hits are painted as custom
 * rows in a list. Each text change starts its own run of onQueryChanged, which waits for
 * ChatSearcher and stores the hits only if the query is still the latest. The model keeps the hits
 * together with the query that produced them, and the delegate reads both to mark the matches. A
 * stacked widget switches between spinner, hint, no-results text and list according to _searching,
 * _lastQuery and the model. A clicked row hands its uuid to the callback and then asks for the
 * sheet to be closed.
 */
#include "chat_store/ui/chat_search_sheet.h"

#include "chat_store/ui/chat_store_icons.h"
#include "chat_store/ui/chat_store_texts.h"
#include "platform/detach.h"
#include "telemetry/crash_breadcrumbs.h"

#include <QAbstractTextDocumentLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// Side of the badge circle. It must stay below the smaller row height in sizeHint; in a 48 high
// row it leaves 6 above and below.
constexpr int kBadge = 36;

// Paints a hit in one of two layouts. A negative messageIndex means that the title matched and
// there is no snippet; sizeHint and paint must use the same test, or the snippet would not fit its
// row.
class ResultDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto hit = index.data(ChatSearchModel::ResultRole).value<ChatSearchResult>();
    return {option.rect.width(), hit.messageIndex < 0 ? 48 : 68};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto hit = index.data(ChatSearchModel::ResultRole).value<ChatSearchResult>();
    // The cast requires the view to sit directly on a ChatSearchModel; a proxy model in between
    // would make it invalid.
    const auto* model = static_cast<const ChatSearchModel*>(index.model());
    const QPalette& pal = option.palette;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (option.state & QStyle::State_MouseOver) p->fillRect(option.rect, pal.color(QPalette::AlternateBase));
    // Badge: the kind of hit (title, the person's message, the assistant's message).
    const QRectF badge(option.rect.left() + 8, option.rect.top() + (option.rect.height() - kBadge) / 2.0, kBadge,
                       kBadge);
    QColor fill = pal.color(QPalette::Highlight);
    // The three kinds share the highlight colour and differ in opacity: 60 for a title, 35 for a
    // user message, 90 for an assistant message.
    fill.setAlpha(hit.messageIndex < 0 ? 60 : hit.isUserMessage ? 35 : 90);
    p->setPen(Qt::NoPen);
    p->setBrush(fill);
    p->drawEllipse(badge);
    p->setPen(pal.color(QPalette::Text));
    const QString glyph = hit.messageIndex < 0 ? QStringLiteral("T")
                          : hit.isUserMessage  ? QStringLiteral("U")
                                               : QStringLiteral("A");
    QFont bold = option.font;
    bold.setBold(true);
    p->setFont(bold);
    p->drawText(badge, Qt::AlignCenter, glyph);

    // In a row 400 wide starting at 0, the badge ends at 44, so text runs from 56 to 371. The 28
    // kept free on the right hold the chevron.
    const int left = int(badge.right()) + 12;
    const int right = option.rect.right() - 28;
    QRect titleRect(left, option.rect.top() + 6, right - left, QFontMetrics(bold).height());
    if (hit.messageIndex < 0) titleRect.moveTop(option.rect.top() + (option.rect.height() - titleRect.height()) / 2);
    p->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(bold).elidedText(hit.title, Qt::ElideRight, titleRect.width()));
    p->setFont(option.font);
    if (hit.messageIndex >= 0) {
      QString html;
      // Matches are marked with the model's query rather than the field's text, which may already
      // be newer than these hits.
      for (const auto& [text, marked] : ChatSearchSheet::highlightSpans(hit.snippet, model->query())) {
        // Escaped before the tags are added, so a "<" in a message is shown as text and not parsed
        // as markup.
        const QString escaped = text.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1Char(' '));
        html += marked
                    ? QStringLiteral("<b style=\"color:%1\">%2</b>").arg(pal.color(QPalette::Highlight).name(), escaped)
                    : escaped;
      }
      QTextDocument doc;
      QFont small = option.font;
      small.setPointSizeF(small.pointSizeF() * 0.9);
      doc.setDefaultFont(small);
      doc.setDocumentMargin(0);
      doc.setTextWidth(right - left);
      doc.setHtml(html);
      // The document draws from its own origin, so the painter is moved to the snippet's corner.
      // The clip is given in those moved coordinates and cuts the text after two lines.
      p->translate(left, titleRect.bottom() + 4);
      const QRectF clip(0, 0, right - left, QFontMetrics(small).lineSpacing() * 2);
      QAbstractTextDocumentLayout::PaintContext ctx;
      ctx.clip = clip;
      // This colours the unmarked text; the marked spans carry their own colour in the HTML.
      ctx.palette.setColor(QPalette::Text, pal.color(QPalette::PlaceholderText));
      p->setClipRect(clip);
      doc.documentLayout()->draw(p, ctx);
      p->setClipping(false);
      // Moved back because the chevron and the bottom line are placed in row coordinates.
      p->translate(-left, -(titleRect.bottom() + 4));
    }
    // Chevron.
    p->setPen(QPen(pal.color(QPalette::PlaceholderText), 1.6));
    const QPointF c(option.rect.right() - 14, option.rect.center().y());
    p->drawPolyline(QPolygonF({c + QPointF(-3, -5), c + QPointF(2, 0), c + QPointF(-3, 5)}));
    p->setPen(pal.color(QPalette::Midlight));
    p->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    p->restore();
  }
};

}  // namespace

// Hits and query change within one reset, so the view never paints new hits with the old query.
void ChatSearchModel::setResults(const QList<ChatSearchResult>& results, const QString& query) {
  beginResetModel();
  _results = results;
  _query = query;
  endResetModel();
}

// The list is flat: a valid parent is itself a hit and has no children.
int ChatSearchModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_results.size()); }

QVariant ChatSearchModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _results.size()) return {};
  if (role == ResultRole) return QVariant::fromValue(_results.at(index.row()));
  if (role == Qt::DisplayRole) return _results.at(index.row()).title;
  return {};
}

// Cuts the text into consecutive pieces, true marking a match. Case is ignored for finding, but
// the pieces come from `text` and keep its spelling. "Tea and tea" with "tea" gives "Tea" true, "
// and " false, "tea" true; matches don't overlap, so "aaa" with "aa" gives "aa" true, "a" false.
QList<QPair<QString, bool>> ChatSearchSheet::highlightSpans(const QString& text, const QString& query) {
  QList<QPair<QString, bool>> spans;
  // This return also keeps the loop finite: an empty query would match everywhere and never
  // advance `from`.
  if (query.isEmpty()) return {{text, false}};
  const QString lowerText = text.toLower();
  const QString lowerQuery = query.toLower();
  qsizetype from = 0;
  while (true) {
    const qsizetype at = lowerText.indexOf(lowerQuery, from);
    if (at < 0) break;
    if (at > from) spans.append({text.mid(from, at - from), false});
    spans.append({text.mid(at, query.size()), true});
    from = at + query.size();
  }
  if (from < text.size()) spans.append({text.mid(from), false});
  return spans;
}

ChatSearchSheet::ChatSearchSheet(std::function<void(const QString&)> onChatSelected, QWidget* parent)
    : QWidget(parent), _onChatSelected(std::move(onChatSelected)) {
  setObjectName(QStringLiteral("chatSearchSheet"));
  trackScreenForCrashes(QStringLiteral("ChatSearchSheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(10);

  auto* heading = new QLabel(chat_store_texts::searchTitle(), this);
  heading->setObjectName(QStringLiteral("searchHeading"));
  QFont big = heading->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  heading->setFont(big);
  layout->addWidget(heading);

  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("searchField"));
  _field->setPlaceholderText(chat_store_texts::searchHint());
  _field->setClearButtonEnabled(true);
  _field->addAction(searchFieldIcon(palette().color(QPalette::PlaceholderText)), QLineEdit::LeadingPosition);
  _field->setMinimumHeight(36);
  layout->addWidget(_field);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);

  _body = new QStackedWidget(this);
  auto* spinner = new QProgressBar(_body);
  spinner->setObjectName(QStringLiteral("searchSpinner"));
  // An equal minimum and maximum of 0 make the bar a busy indicator without a percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setMaximumWidth(160);
  auto* spinnerPage = new QWidget(_body);
  auto* spinnerLayout = new QVBoxLayout(spinnerPage);
  spinnerLayout->addWidget(spinner, 0, Qt::AlignCenter);
  _emptyText = new QLabel(chat_store_texts::searchEmpty(), _body);
  _emptyText->setObjectName(QStringLiteral("searchEmptyText"));
  _emptyText->setAlignment(Qt::AlignCenter);
  _noResultsText = new QLabel(_body);
  _noResultsText->setObjectName(QStringLiteral("searchNoResultsText"));
  _noResultsText->setAlignment(Qt::AlignCenter);
  _model = new ChatSearchModel(this);
  _list = new QListView(_body);
  _list->setObjectName(QStringLiteral("searchResults"));
  _list->setModel(_model);
  // The view does not take ownership of a delegate; the parent passed here deletes it.
  _list->setItemDelegate(new ResultDelegate(_list));
  _list->setMouseTracking(true);
  _list->setFrameShape(QFrame::NoFrame);
  _list->setSelectionMode(QAbstractItemView::NoSelection);
  // The order of these calls fixes the page numbers showBody uses: 0 spinner, 1 hint, 2 no
  // results, 3 list.
  _body->addWidget(spinnerPage);
  _body->addWidget(_emptyText);
  _body->addWidget(_noResultsText);
  _body->addWidget(_list);
  layout->addWidget(_body, 1);

  // Connected per text change without a delay, so several searches can be waiting at once;
  // onQueryChanged sorts out which one counts.
  connect(_field, &QLineEdit::textChanged, this, [this] { platform::detach(onQueryChanged(), "chat search"); });
  connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) { chooseRow(index.row()); });
  showBody();
  _field->setFocus();
}

void ChatSearchSheet::chooseRow(int row) {
  if (row < 0 || row >= _model->results().size()) return;
  // A copy, so the uuid stays valid even if the callback leads to the results being replaced.
  const QString uuid = _model->results().at(row).uuid;
  // Handed over before closing: whoever waits for the sheet reads the choice when it closes.
  if (_onChatSelected) _onChatSelected(uuid);
  Q_EMIT closeRequested();
}

QCoro::Task<> ChatSearchSheet::onQueryChanged() {
  const QString query = _field->text().trimmed();
  // Compared after trimming, so typing a space behind "tea" starts no second search.
  if (query == _lastQuery) co_return;
  _lastQuery = query;
  if (query.isEmpty()) {
    _model->setResults({}, QString());
    // A search may still be waiting at this point. It finds _lastQuery changed when it resumes and
    // leaves the cleared list alone.
    _searching = false;
    showBody();
    co_return;
  }
  _searching = true;
  // The previous hits stay in the model during the wait, hidden behind the spinner.
  showBody();
  QPointer<ChatSearchSheet> self(this);
  auto search = ChatSearcher::search(query);
  const QList<ChatSearchResult> hits = co_await std::move(search);
  // The sheet may be destroyed during the wait; no member can be touched before this test.
  if (!self) co_return;
  // Counts finished searches, overtaken ones included, which is why it precedes the next test.
  ++_searchesEnded;
  // Leaving here keeps _searching as it is, so the spinner goes on until the newer search returns.
  // The test is by text: after "ab", "abc", "ab", whichever "ab" search returns first is accepted.
  if (_lastQuery != query) co_return;  // overtaken by a newer query
  _model->setResults(hits, query);
  _searching = false;
  showBody();
}

// The order of the tests matters: a running search wins over whatever the model still holds, and
// the no-results text needs a non-empty query, so an empty field shows the hint instead. Call it
// after each change to _searching, _lastQuery or the model.
void ChatSearchSheet::showBody() {
  if (_searching) {
    _body->setCurrentIndex(0);
  } else if (!_lastQuery.isEmpty() && _model->results().isEmpty()) {
    _noResultsText->setText(chat_store_texts::searchNoResults(_lastQuery));
    _body->setCurrentIndex(2);
  } else if (_model->results().isEmpty()) {
    _body->setCurrentIndex(1);
  } else {
    _body->setCurrentIndex(3);
  }
}

}  // namespace corvelle::app
