/*
 * Shows one of two contents under a fixed back bar: a folder prompt while no folder is held, or
 * the DJ controls with the radio screen. The constructor restores the saved settings before it
 * builds, because they decide which content is made and how the controls start. Choosing the first
 * folder replaces the prompt; a later choice only passes the new folder to the existing screen.
 * Control changes go to the screen and, when the preferences are open, into storage.
 */
#include "radio/ui/radio_pane.h"

#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "widgets/file_pick.h"
#include "widgets/wheel_guard.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// Settings are stored under these names, so renaming one loses the value already saved.
const QString kMusicDirKey = QStringLiteral("radio_music_dir");
const QString kDjEnabledKey = QStringLiteral("radio_dj_enabled");
const QString kDjFrequencyKey = QStringLiteral("radio_dj_frequency");

const AppLocalizations& paneTexts() { return AppLocalizations::current(); }

QCoro::Task<std::optional<QString>> systemFolderPicker(QWidget* parent) {
  auto* dialog = new QFileDialog(parent ? parent->window() : QApplication::activeWindow(),
                                 paneTexts().radioFolderDialogTitle(), QDir::homePath());
  dialog->setObjectName(QStringLiteral("radioFolderDialog"));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  const std::optional<QString> picked = co_await awaitFilePick(dialog);
  if (!picked) co_return std::nullopt;
  // The screen compares folders as plain strings, so one folder should have one spelling:
  // "/music/rock/../jazz/" becomes "/music/jazz".
  co_return QDir::cleanPath(*picked);
}

}  // namespace

// Hands out a reference to one shared picker, so assigning through it changes what all panes ask
// from then on.
RadioPane::FolderPicker& RadioPane::folderPicker() {
  static FolderPicker picker = systemFolderPicker;
  return picker;
}

RadioPane::RadioPane(bool inShell, RadioScreen::Parts parts, QWidget* parent)
    : QWidget(parent), _inShell(inShell), _parts(std::move(parts)) {
  setObjectName(QStringLiteral("radioPane"));
  // The page itself must be able to take the focus for keyPressEvent() to see Escape.
  setFocusPolicy(Qt::StrongFocus);
  installWheelGuard();
  if (platform::Preferences::isOpen()) {
    auto& prefs = platform::Preferences::instance();
    // A stored path that is no longer a directory leaves _folder empty but is not erased, so it
    // counts again if the directory is back when a later pane is made.
    const QString saved = prefs.getString(kMusicDirKey, QString());
    // A folder that has gone since is forgotten: the prompt asks again.
    if (!saved.isEmpty() && QFileInfo(saved).isDir()) _folder = _keyFolder = saved;
    _djEnabled = prefs.getBool(kDjEnabledKey, false);
    _frequency = djFrequencyFromName(prefs.getString(kDjFrequencyKey, QString()));
  }
  // The order matters: retext() writes to _back without a null check, so the widgets must exist
  // first.
  build();
  retext();
}

// Makes the back bar and an empty _body. Only _body is refilled later, so the prompt can give way
// to the controls without touching the bar.
void RadioPane::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The back control serves both forms: the shell's pane has no title of its own.
  auto* head = new QWidget(this);
  head->setObjectName(QStringLiteral("radioPageBar"));
  auto* headRow = new QHBoxLayout(head);
  headRow->setContentsMargins(8, 6, 8, 6);
  _back = new QToolButton(head);
  _back->setObjectName(QStringLiteral("radioBack"));
  _back->setAutoRaise(true);
  // onClose is read at the click, so the owner may set it after construction.
  connect(_back, &QToolButton::clicked, this, [this] {
    if (onClose) onClose();
  });
  headRow->addWidget(_back);
  if (!_inShell) {
    _pageTitle = new QLabel(head);
    _pageTitle->setObjectName(QStringLiteral("radioPageTitle"));
    _pageTitle->setProperty("textStyle", QStringLiteral("titleLarge"));
    headRow->addWidget(_pageTitle, 1);
  } else {
    headRow->addStretch(1);
  }
  column->addWidget(head);

  _body = new QVBoxLayout();
  _body->setContentsMargins(0, 0, 0, 0);
  column->addLayout(_body, 1);
  showContent();
}

// Fills _body for the current _folder. It runs once from build() and once more after a first
// folder replaces the prompt; another run would add a second set of widgets. It sets no texts, so
// the caller must follow it with retext().
void RadioPane::showContent() {
  if (_folder.isEmpty()) {
    _prompt = new QWidget(this);
    _prompt->setObjectName(QStringLiteral("radioPrompt"));
    auto* column = new QVBoxLayout(_prompt);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addStretch(1);
    _headline = new QLabel(_prompt);
    _headline->setObjectName(QStringLiteral("radioHeadline"));
    _headline->setProperty("textStyle", QStringLiteral("headlineSmall"));
    _headline->setAlignment(Qt::AlignCenter);
    column->addWidget(_headline);
    _hint = new QLabel(_prompt);
    _hint->setObjectName(QStringLiteral("radioPromptHint"));
    _hint->setProperty("textStyle", QStringLiteral("bodySmall"));
    _hint->setAlignment(Qt::AlignCenter);
    _hint->setWordWrap(true);
    column->addWidget(_hint);
    _choose = new QPushButton(_prompt);
    _choose->setObjectName(QStringLiteral("radioChooseFolder"));
    _choose->setProperty("buttonStyle", QStringLiteral("filled"));
    _choose->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
    connect(_choose, &QPushButton::clicked, this, [this] { platform::detach(chooseFolder(), "radio folder"); });
    column->addWidget(_choose, 0, Qt::AlignHCenter);
    column->addStretch(2);
    _body->addWidget(_prompt, 1);
    _prompt->show();
    return;
  }
  _controls = new QWidget(this);
  _controls->setObjectName(QStringLiteral("radioControls"));
  _dj = new QCheckBox(_controls);
  _dj->setObjectName(QStringLiteral("radioDjSwitch"));
  // The saved states go in before the signals are connected below, so restoring them neither
  // writes them back nor calls the screen.
  _dj->setChecked(_djEnabled);
  _frequencyChoice = new QComboBox(_controls);
  _frequencyChoice->setObjectName(QStringLiteral("radioFrequency"));
  _frequencyChoice->setFocusPolicy(Qt::StrongFocus);
  _frequencyChoice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // The items stay nameless until retext(). Index and DjFrequency value are cast straight into
  // each other, so the item order, the enum and the names in retext() must agree.
  for (int i = 0; i < 3; ++i) _frequencyChoice->addItem(QString(), i);
  _frequencyChoice->setCurrentIndex(int(_frequency));
  _frequencyChoice->setVisible(_djEnabled);
  _otherFolder = new QToolButton(_controls);
  _otherFolder->setObjectName(QStringLiteral("radioOtherFolder"));
  _otherFolder->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
  _otherFolder->setAutoRaise(true);
  connect(_otherFolder, &QToolButton::clicked, this, [this] { platform::detach(chooseFolder(), "radio folder"); });
  connect(_dj, &QCheckBox::toggled, this, [this](bool on) {
    _djEnabled = on;
    _frequencyChoice->setVisible(on);
    arrangeControls();
    if (_screen) _screen->setDj(_djEnabled, _frequency);
    if (platform::Preferences::isOpen()) platform::Preferences::instance().setBool(kDjEnabledKey, on);
  });
  connect(_frequencyChoice, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Qt reports -1 when no item is current, which must not be cast to a frequency.
    if (index < 0) return;
    _frequency = DjFrequency(index);
    if (_screen) _screen->setDj(_djEnabled, _frequency);
    if (platform::Preferences::isOpen())
      platform::Preferences::instance().setString(kDjFrequencyKey, frequencyName(_frequency));
  });
  new QGridLayout(_controls);
  // A width of zero counts as wide for now; resizeEvent() corrects the form once a real size
  // arrives.
  _oneRow = width() <= 0 || width() >= kOneRowWidth;
  arrangeControls();
  _body->addWidget(_controls);
  _screen = new RadioScreen(_folder, _djEnabled, _frequency, _parts, this);
  _body->addWidget(_screen, 1);
  // Made after the page was shown, when the first folder is chosen.
  _controls->show();
  _screen->show();
}

// Puts the same three widgets into the grid again for the wide or the narrow form. While the
// prompt is shown there are no controls and nothing happens. The cast relies on showContent()
// having installed a QGridLayout.
void RadioPane::arrangeControls() {
  if (!_controls) return;
  auto* grid = static_cast<QGridLayout*>(_controls->layout());
  for (QWidget* w :
       {static_cast<QWidget*>(_dj), static_cast<QWidget*>(_frequencyChoice), static_cast<QWidget*>(_otherFolder)})
    grid->removeWidget(w);
  grid->setContentsMargins(16, 8, 16, 0);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(8);
  // Stretch factors stay with the grid when widgets leave it. Without this reset, going from
  // narrow to wide would keep column 1 stretched as well as column 2, and the frequency choice
  // would share the spare width.
  for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, 0);
  if (_oneRow) {
    grid->addWidget(_dj, 0, 0);
    grid->addWidget(_frequencyChoice, 0, 1);
    grid->setColumnStretch(2, 1);
    grid->addWidget(_otherFolder, 0, 3);
  } else {
    grid->addWidget(_dj, 0, 0);
    grid->setColumnStretch(1, 1);
    grid->addWidget(_otherFolder, 0, 3);
    grid->addWidget(_frequencyChoice, 1, 0, 1, 4);
  }
}

// Serves both contents, hence the null checks: the prompt's labels and the controls do not exist
// at the same time.
void RadioPane::retext() {
  const auto& t = paneTexts();
  // Back points towards the start of the reading direction, which is the right in a right-to-left
  // layout.
  _back->setText(layoutDirection() == Qt::RightToLeft ? QStringLiteral("→") : QStringLiteral("←"));
  _back->setToolTip(t.radioBack());
  _back->setAccessibleName(t.radioBack());
  if (_pageTitle) _pageTitle->setText(t.shellRadio());
  if (_headline) _headline->setText(t.radioHeadline());
  if (_hint) _hint->setText(t.radioPickFolderHint());
  if (_choose) _choose->setText(t.radioChooseFolder());
  if (_dj) _dj->setText(t.radioDj());
  if (_frequencyChoice) {
    const QString names[] = {t.radioQuiet(), t.radioModerate(), t.radioAggressive()};
    for (int i = 0; i < 3; ++i) _frequencyChoice->setItemText(i, names[i]);
    _frequencyChoice->setToolTip(t.radioFrequency());
    _frequencyChoice->setAccessibleName(t.radioFrequency());
  }
  if (_otherFolder) {
    _otherFolder->setToolTip(t.radioChooseOtherFolder());
    _otherFolder->setAccessibleName(t.radioChooseOtherFolder());
  }
}

QCoro::Task<> RadioPane::chooseFolder() {
  // The pane may be destroyed while the dialog is open. This shared copy outlives it and turns
  // false in the destructor, so it must be checked before any member is used after the wait.
  auto alive = _alive;
  const std::optional<QString> picked = co_await folderPicker()(this);
  if (!*alive || !picked || picked->isEmpty()) co_return;
  if (platform::Preferences::isOpen()) platform::Preferences::instance().setString(kMusicDirKey, *picked);
  // Taken before _folder is overwritten, as an empty folder is what tells that the prompt is still
  // up.
  const bool first = _folder.isEmpty();
  _folder = *picked;
  if (first) {
    _keyFolder = _folder;
    if (_prompt) {
      _body->removeWidget(_prompt);
      _prompt->hide();
      // A picker that answers at once brings us here inside the click signal of _choose, a child
      // of the prompt, so the prompt must not be deleted on the spot.
      _prompt->deleteLater();
      _prompt = nullptr;
      // These labels go with the prompt; retext() below would otherwise write to them.
      _headline = nullptr;
      _hint = nullptr;
      _choose = nullptr;
    }
    showContent();
    retext();
    if (_screen) _screen->setFocus();
    co_return;
  }
  // The screen stays (it is keyed by the first folder) and switches its station.
  if (_screen) _screen->setFolder(_folder);
}

// Without an onClose handler, Escape takes the normal route through QWidget.
void RadioPane::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && onClose) {
    onClose();
    return;
  }
  QWidget::keyPressEvent(event);
}

void RadioPane::changeEvent(QEvent* event) {
  // The layout direction counts too, because the back arrow depends on it.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) retext();
  QWidget::changeEvent(event);
}

void RadioPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool oneRow = width() >= kOneRowWidth;
  // Only crossing the limit rearranges the grid: 499 to 500 does, 500 to 800 does not.
  if (oneRow == _oneRow) return;
  _oneRow = oneRow;
  arrangeControls();
}

}  // namespace corvelle::app
