/*
 * Shows the folder an agent task may work in and lets the user change it. Both buttons end in
 * `pick`, which turns the chosen folder into a root, stores it, and only then updates the widget
 * and reports through `onChanged`. `setScope` and the start-up load of the last path just redraw
 * through `refresh`, without that report. The widget can go away while a coroutine waits, so
 * members are touched after a wait only once a `QPointer` has been checked.
 */
#include "agents/ui/scope_picker.h"

#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "widgets/file_pick.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <memory>

namespace corvelle::app {

namespace {

// Only the first root is shown. An empty result means no scope, which `refresh` turns into the
// placeholder and the "choose" wording.
QString shownRoot(const std::optional<FsScope>& scope) {
  if (!scope || scope->allowedRoots().isEmpty()) return QString();
  return scope->allowedRoots().constFirst();
}

// Trailing slashes go first, so "/srv/data//" gives "data" and not an empty name; a path without a
// slash comes back whole.
QString lastComponent(const QString& path) {
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
  const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? trimmed : trimmed.mid(slash + 1);
}

// The root's label keeps to its width: the middle of a long path gives way, the folder's name stays.
class ElidedPathLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void setPath(const QString& path, const QString& placeholder) {
    // The full path is kept because the label's text may be a shortened one: each resize elides
    // afresh, so a widened label gets its characters back.
    _path = path;
    _placeholder = placeholder;
    setToolTip(path);
    relayout();
  }
  // QLabel would ask for the width of its present text, and the layout could then never make it
  // narrow enough to elide.
  QSize minimumSizeHint() const override { return QSize(40, QLabel::minimumSizeHint().height()); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    relayout();
  }

 private:
  void relayout() {
    if (_path.isEmpty()) {
      setText(_placeholder);
      return;
    }
    setText(fontMetrics().elidedText(_path, Qt::ElideMiddle, std::max(40, width())));
  }
  QString _path;
  QString _placeholder;
};

}  // namespace

ScopePicker::ScopePicker(std::optional<FsScope> scope, QWidget* parent)
    : QWidget(parent), chooseFolder(&ScopePicker::chooseWithDialog), _scope(std::move(scope)) {
  setObjectName(QStringLiteral("agentScopePicker"));
  const auto& texts = AppLocalizations::current();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* heading = new QLabel(texts.agentScopeHeading(), this);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  layout->addWidget(heading);
  auto* root = new ElidedPathLabel(this);
  root->setObjectName(QStringLiteral("agentScopeRoot"));
  root->setTextFormat(Qt::PlainText);
  _root = root;
  layout->addWidget(_root);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  _useLast = new QPushButton(this);
  _useLast->setObjectName(QStringLiteral("agentScopeUseLast"));
  _useLast->setFlat(true);
  _useLast->setAutoDefault(false);
  _useLast->setIcon(
      QIcon::fromTheme(QStringLiteral("document-open-recent"), style()->standardIcon(QStyle::SP_BrowserReload)));
  _choose = new QPushButton(this);
  _choose->setObjectName(QStringLiteral("agentScopeChoose"));
  _choose->setFlat(true);
  _choose->setAutoDefault(false);
  _choose->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  row->addWidget(_useLast);
  row->addWidget(_choose);
  row->addStretch(1);
  layout->addLayout(row);
  // `pick` takes its argument by value, so the coroutine keeps its own copy while `_lastPath` may
  // change.
  connect(_useLast, &QPushButton::clicked, this, [this]() {
    if (_lastPath) platform::detach(pick(_lastPath), "agent scope: use last");
  });
  connect(_choose, &QPushButton::clicked, this,
          [this]() { platform::detach(chooseAndPick(), "agent scope: choose folder"); });
  // Drawn once before the stored path arrives, so the picker is usable at once; the "use last"
  // button stays hidden until there is a path to offer.
  refresh();
  platform::detach(loadLastPath(), "agent scope: last path");
}

void ScopePicker::setScope(std::optional<FsScope> scope) {
  _scope = std::move(scope);
  refresh();
}

void ScopePicker::refresh() {
  const auto& texts = AppLocalizations::current();
  const QString root = shownRoot(_scope);
  // The cast holds because the constructor puts nothing but an `ElidedPathLabel` in `_root`.
  static_cast<ElidedPathLabel*>(_root)->setPath(root, texts.agentScopeNone());
  // After a pick the last path equals the root, so the button disappears until `setScope` shows
  // another root.
  const bool offerLast = _lastPath && *_lastPath != root;
  _useLast->setVisible(offerLast);
  if (offerLast) {
    // Doubled after the name is filled in, so a folder "R&D" reads as such and does not make D a
    // shortcut.
    _useLast->setText(
        texts.agentScopeUseLast(lastComponent(*_lastPath)).replace(QLatin1Char('&'), QStringLiteral("&&")));
    _useLast->setToolTip(*_lastPath);
  }
  _choose->setText((root.isEmpty() ? texts.agentScopeChoose() : texts.agentScopeChange())
                       .replace(QLatin1Char('&'), QStringLiteral("&&")));
}

QCoro::Task<> ScopePicker::loadLastPath() {
  QPointer<ScopePicker> self(this);
  std::optional<QString> last;
  try {
    auto loading = ScopePersistence::loadLastPath();
    last = co_await std::move(loading);
  } catch (const std::exception&) {
    co_return;
  }
  if (!self || !last || last->isEmpty()) co_return;
  _lastPath = *last;
  refresh();
}

QCoro::Task<> ScopePicker::chooseAndPick() {
  QPointer<ScopePicker> self(this);
  // The dialog opens at the last path if that folder still exists, else at the shown root, else at
  // home.
  const QString start = _lastPath && QDir(*_lastPath).exists() ? *_lastPath
                        : !shownRoot(_scope).isEmpty()         ? shownRoot(_scope)
                                                               : QDir::homePath();
  std::optional<QString> folder;
  try {
    auto choosing = chooseFolder(this, start);
    folder = co_await std::move(choosing);
  } catch (const std::exception&) {
    co_return;
  }
  if (!self) co_return;
  auto picking = pick(folder);
  co_await std::move(picking);
}

QCoro::Task<> ScopePicker::pick(std::optional<QString> folder) {
  // A cancelled dialog arrives here as no value and leaves scope and stored path alone.
  if (!folder || folder->isEmpty()) co_return;
  QPointer<ScopePicker> self(this);
  QString root;
  try {
    auto capturing = ScopePersistence::captureAllowedRoot(*folder);
    // From here on the captured root counts, not the folder as given: it is what gets stored,
    // shown and allowed.
    root = co_await std::move(capturing);
    auto saving = ScopePersistence::saveLastPath(root);
    co_await std::move(saving);
  } catch (const std::exception&) {
    // The store failed: the previous scope stays.
    co_return;
  }
  if (!self) co_return;
  // Members change only after both waits succeeded, so an exception leaves the old scope in place.
  _lastPath = root;
  _scope = FsScope({root});
  refresh();
  // Called last, so a listener that reads the picker finds the new scope already set.
  if (onChanged) onChanged(*_scope);
}

QCoro::Task<std::optional<QString>> ScopePicker::chooseWithDialog(QWidget* parent, QString startIn) {
  auto* dialog = new QFileDialog(parent ? parent->window() : QApplication::activeWindow(),
                                 AppLocalizations::current().agentScopeChooserTitle(), startIn);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  const std::optional<QString> picked = co_await awaitFilePick(dialog);
  if (!picked) co_return std::nullopt;
  // Cleaning drops doubled slashes and dot segments: "/srv/a/../b" becomes "/srv/b".
  co_return QDir::cleanPath(*picked);
}

}  // namespace corvelle::app
