/*
 * Shows a searchable list of translation languages and hands back the one picked. The coroutine at
 * the end opens the dialog, waits for its finished signal and then reads the choice. The dialog
 * rebuilds its rows from TranslationManager whenever the search text or the interface language
 * changes. Picking a row looks up its code, saves it as the last target and accepts the dialog,
 * while dismissal leaves the choice empty.
 */
#include "notes/ui/language_picker.h"

#include "l10n/gen/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QVBoxLayout>

#include <qcorosignal.h>

namespace corvelle::app {

namespace {

// Holds the language code on each item; the click handlers get nothing else to tell which row was
// picked.
constexpr int kCodeRole = Qt::UserRole + 1;

QWidget* languageRow(const TranslationLanguage& language, bool recent, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("languageRow_") + language.code);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(8, 4, 8, 4);
  auto* flag = new QLabel(language.flag, row);
  QFont flagFont = flag->font();
  flagFont.setPixelSize(24);
  flag->setFont(flagFont);
  line->addWidget(flag);
  auto* names = new QVBoxLayout();
  names->setSpacing(0);
  auto* english = new QLabel(language.englishName, row);
  english->setObjectName(QStringLiteral("languageEnglishName"));
  QFont bold = english->font();
  bold.setBold(true);
  english->setFont(bold);
  names->addWidget(english);
  auto* native = new QLabel(language.nativeName, row);
  native->setObjectName(QStringLiteral("languageNativeName"));
  native->setForegroundRole(QPalette::PlaceholderText);
  // Names in right-to-left scripts keep to the row's start like the others.
  const Qt::Alignment start = row->isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft;
  // AlignAbsolute stops Qt from mirroring left and right by text direction, since the side has
  // already been chosen from the row's own direction.
  english->setAlignment(Qt::AlignAbsolute | start | Qt::AlignVCenter);
  native->setAlignment(Qt::AlignAbsolute | start | Qt::AlignVCenter);
  names->addWidget(native);
  // The names take all the spare width, which keeps the badge at the far end of the row.
  line->addLayout(names, 1);
  if (recent) {
    auto* badge = new QLabel(AppLocalizations::current().notesRecentLanguage(), row);
    badge->setObjectName(QStringLiteral("recentBadge"));
    QFont small = badge->font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    badge->setFont(small);
    badge->setStyleSheet(
        QStringLiteral("QLabel{border:1px solid palette(highlight);border-radius:6px;padding:1px 6px;"
                       "color:palette(highlight);}"));
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    line->addWidget(badge, 0, Qt::AlignVCenter);
  }
  return row;
}

}  // namespace

LanguagePicker::LanguagePicker(const QString& preselectedCode, QWidget* parent)
    : QDialog(parent), _preselected(preselectedCode) {
  setObjectName(QStringLiteral("languagePicker"));
  auto* column = new QVBoxLayout(this);
  auto* header = new QHBoxLayout();
  auto* icon = new QLabel(QStringLiteral("🌐"), this);
  QFont iconFont = icon->font();
  iconFont.setPointSizeF(iconFont.pointSizeF() * 1.4);
  icon->setFont(iconFont);
  header->addWidget(icon);
  _heading = new QLabel(this);
  _heading->setObjectName(QStringLiteral("languagePickerTitle"));
  QFont big = _heading->font();
  big.setPointSizeF(big.pointSizeF() * 1.25);
  big.setBold(true);
  _heading->setFont(big);
  header->addWidget(_heading, 1);
  column->addLayout(header);
  _search = new QLineEdit(this);
  _search->setObjectName(QStringLiteral("languageSearch"));
  // Qt shows the clear button only while the field holds text.
  _search->setClearButtonEnabled(true);
  column->addWidget(_search);
  _list = new QListWidget(this);
  _list->setObjectName(QStringLiteral("languageList"));
  column->addWidget(_list, 1);
  connect(_search, &QLineEdit::textChanged, this, [this] { refill(); });
  connect(_list, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { choose(item->data(kCodeRole).toString()); });
  // This signal brings in the Enter key, which itemClicked does not report.
  connect(_list, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { choose(item->data(kCodeRole).toString()); });
  // Comes after the widgets are created, because it writes to the heading, the search field and
  // the list. It also fills the list for the first time.
  retranslate();
  setMinimumSize(360, 480);
}

void LanguagePicker::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QDialog::changeEvent(event);
}

void LanguagePicker::retranslate() {
  const auto& l10n = AppLocalizations::current();
  setWindowTitle(l10n.notesTranslateTo());
  _heading->setText(l10n.notesTranslateTo());
  _search->setPlaceholderText(l10n.notesSearchLanguages());
  // The "Recent" badge holds translated text too, so the rows are built anew. The search text is
  // left alone and still filters them.
  refill();
}

void LanguagePicker::refill() {
  // Deletes the items together with their row widgets, so a pointer to either must not be kept
  // across a change of the search text.
  _list->clear();
  for (const TranslationLanguage& language : TranslationManager::filterLanguages(_search->text())) {
    // Passing the list as parent also appends the item, so the rows keep the order of the filtered
    // languages.
    auto* item = new QListWidgetItem(_list);
    item->setData(kCodeRole, language.code);
    // Screen readers and keyboard search read the item's own text.
    item->setData(Qt::AccessibleTextRole, language.englishName + QStringLiteral(", ") + language.nativeName);
    QWidget* row = languageRow(language, language.code == _preselected, _list);
    // The list sizes an item by its hint and not by the widget set on it; without this the
    // two-line row would be squeezed into the height of a plain item.
    item->setSizeHint(row->sizeHint());
    _list->setItemWidget(item, row);
  }
}

// The lookup comes before any write: an unknown code leaves the dialog open and the last target as
// it was.
void LanguagePicker::choose(const QString& code) {
  const auto language = TranslationManager::getLanguageByCode(code);
  if (!language) return;
  TranslationManager::setLastTargetLanguage(code);
  // Must be set before accept(), which emits finished and so lets the waiting coroutine read the
  // choice.
  _chosen = language;
  accept();
}

QCoro::Task<std::optional<TranslationLanguage>> showLanguageSelector(QWidget* context) {
  QPointer<QWidget> guard(context);
  // The picker is a child of context and can be destroyed with it during the wait. The QPointer
  // then reads null and the result is none.
  QPointer<LanguagePicker> picker = new LanguagePicker(TranslationManager::getLastTargetLanguage(), context);
  // The dialog has to outlive its closing, since the choice is read afterwards; deleteLater()
  // below frees it.
  picker->setAttribute(Qt::WA_DeleteOnClose, false);
  // Returns at once, unlike exec(), so no nested event loop runs while the coroutine is suspended.
  picker->open();
  co_await qCoro(picker.data(), &QDialog::finished);
  std::optional<TranslationLanguage> chosen;
  if (picker) {
    chosen = picker->chosen();
    // Deferred deletion, because this code may still be running inside the dialog's own finished
    // signal.
    picker->deleteLater();
  }
  co_return chosen;
}

}  // namespace corvelle::app
