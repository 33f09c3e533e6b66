/*
 * Two screens for managing saved server profiles: a list that activates, edits and deletes them,
 * and an editor that creates or changes one. The list keeps a copy of what OllamaProfileManager
 * stores and redraws its cards from that copy after a load, a switch of profile or a language
 * change. Adding and editing push the editor on the Navigator and wait as coroutines; the editor
 * probes the server, writes the profile, syncs the session client and pops itself with true, which
 * makes the list reload. Code after a wait must check that its screen still exists before touching
 * members.
 */
#include "servers/ui/screen_ollama_server_profiles.h"

#include "app_services/http_client.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "servers/openai_compatible_client.h"
#include "servers/server_http.h"
#include "servers/ui/start_aligned_labels.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

// Opened by the editor's key link, which refresh() shows for the Ollama backend and hides for the
// other one.
const char* kCloudKeyPage = "https://ollama.com/settings/keys";

// Builds the plain-text labels for both screens and the delete dialog. An empty `name` leaves the
// object name unset.
QLabel* label(const QString& text, QWidget* parent, const QString& name = {}, bool wrap = false) {
  auto* l = new QLabel(text, parent);
  // Names and hosts are the person's own text, shown as typed, never as markup.
  l->setTextFormat(Qt::PlainText);
  if (!name.isEmpty()) l->setObjectName(name);
  l->setWordWrap(wrap);
  return l;
}

// An icon drawn from one glyph of the interface font.
QIcon glyphIcon(const QString& glyph) {
  // The glyph is 15 pixels high in a 20 by 20 transparent square, which leaves a small margin
  // around it.
  QPixmap pix(20, 20);
  pix.fill(Qt::transparent);
  QPainter painter(&pix);
  painter.setPen(QColor(0x61, 0x61, 0x61));
  QFont font = painter.font();
  font.setPixelSize(15);
  painter.setFont(font);
  painter.drawText(pix.rect(), Qt::AlignCenter, glyph);
  return QIcon(pix);
}

// Pops the page that holds `page` from its navigator; nothing when it is not on top.
void closePage(QWidget* page, const QVariant& value) {
  // The page may be wrapped by the widget the navigator holds, so an ancestor of `page` on top
  // counts as a match too. Without the test, a page that finishes late could pop a different one
  // that was opened above it.
  auto& navigator = Navigator::of(page);
  QWidget* top = navigator.currentWidget();
  if (top && (top == page || top->isAncestorOf(page))) navigator.pop(value);
}

// Runs a modal dialog and returns true only when the delete button was pressed. Cancel, Escape and
// closing the window all end in a rejected dialog and so give false.
bool askDelete(QWidget* parent, const OllamaProfile& profile) {
  QDialog dialog(parent);
  dialog.setWindowTitle(AppLocalizations::current().serversDeleteProfileTitle());
  auto* layout = new QVBoxLayout(&dialog);
  auto* icon = label(QStringLiteral("🗑"), &dialog);
  icon->setStyleSheet(QStringLiteral("color:#D32F2F;font-size:28px;"));
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  auto* title = label(AppLocalizations::current().serversDeleteProfileTitle(), &dialog);
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:16px;"));
  layout->addWidget(title);
  layout->addWidget(label(AppLocalizations::current().serversDeleteProfileText(profile.name), &dialog, {}, true));
  auto* buttons = new QDialogButtonBox(&dialog);
  auto* cancel =
      buttons->addButton(AppLocalizations::current().modelDialogAddAssuranceCancel(), QDialogButtonBox::RejectRole);
  auto* del = buttons->addButton(AppLocalizations::current().deleteDialogDelete(), QDialogButtonBox::AcceptRole);
  del->setStyleSheet(QStringLiteral("color:#D32F2F;"));
  // Return keeps the profile: the delete needs its own press.
  del->setAutoDefault(false);
  cancel->setDefault(true);
  cancel->setFocus();
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  alignLabelsToStart(&dialog);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace

// ---- Profiles screen ------------------------------------------------------------------

OllamaServerProfilesScreen::OllamaServerProfilesScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ollamaServerProfilesScreen"));
  // The default hook shows the real dialog. _deleteProfile calls whatever is stored here, and an
  // empty hook means that nothing gets deleted.
  confirmDelete = &askDelete;
  auto* column = new QVBoxLayout(this);
  auto* titleRow = new QHBoxLayout();
  _title = label(QString(), this, QStringLiteral("title"));
  _title->setStyleSheet(QStringLiteral("font-size:20px;font-weight:bold;"));
  _add = new QPushButton(QStringLiteral("+"), this);
  _add->setObjectName(QStringLiteral("addProfileButton"));
  // _addProfile is a coroutine that stays suspended while the editor is open, so the click handler
  // hands the task to detach instead of waiting for it.
  connect(_add, &QPushButton::clicked, this, [this]() { platform::detach(_addProfile(), "add server profile"); });
  titleRow->addWidget(_title, 1);
  titleRow->addWidget(_add);
  column->addLayout(titleRow);

  // The order in which pages are added matters: rebuild() selects them by number, 0 for loading, 1
  // for the empty view and 2 for the scrolling list.
  _stack = new QStackedWidget(this);
  _loadingLabel = label(QString(), _stack, QStringLiteral("loadingIndicator"));
  _loadingLabel->setAlignment(Qt::AlignCenter);
  _stack->addWidget(_loadingLabel);

  auto* empty = new QWidget(_stack);
  empty->setObjectName(QStringLiteral("emptyView"));
  auto* emptyLayout = new QVBoxLayout(empty);
  emptyLayout->addStretch();
  auto* icon = label(QStringLiteral("🖥"), empty);
  icon->setStyleSheet(QStringLiteral("font-size:48px;"));
  emptyLayout->addWidget(icon, 0, Qt::AlignHCenter);
  _emptyTitle = label(QString(), empty);
  _emptyTitle->setStyleSheet(QStringLiteral("font-size:18px;font-weight:bold;"));
  emptyLayout->addWidget(_emptyTitle, 0, Qt::AlignHCenter);
  _emptyHint = label(QString(), empty);
  emptyLayout->addWidget(_emptyHint, 0, Qt::AlignHCenter);
  _emptyAdd = new QPushButton(empty);
  _emptyAdd->setObjectName(QStringLiteral("emptyAddButton"));
  connect(_emptyAdd, &QPushButton::clicked, this, [this]() { platform::detach(_addProfile(), "add server profile"); });
  emptyLayout->addWidget(_emptyAdd, 0, Qt::AlignHCenter);
  emptyLayout->addStretch();
  _stack->addWidget(empty);

  auto* scroll = new QScrollArea(_stack);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  _list = new QWidget(scroll);
  _listLayout = new QVBoxLayout(_list);
  scroll->setWidget(_list);
  _stack->addWidget(scroll);
  column->addWidget(_stack, 1);

  // This button sits outside the stack, so switching pages does not hide it; rebuild() sets its
  // visibility separately.
  _floatingAdd = new QPushButton(this);
  _floatingAdd->setObjectName(QStringLiteral("floatingAddButton"));
  connect(_floatingAdd, &QPushButton::clicked, this,
          [this]() { platform::detach(_addProfile(), "add server profile"); });
  column->addWidget(_floatingAdd, 0, Qt::AlignRight);

  // Labels and buttons were created without their final text, so this has to run after all of them
  // exist. The load comes last because it fills the stack and needs the list layout.
  retranslate();
  alignLabelsToStart(this);
  _loadProfiles();
}

// Sets the texts of the fixed widgets only. Texts on the cards are read when a card is built, so a
// language change needs rebuild() as well.
void OllamaServerProfilesScreen::retranslate() {
  const auto& texts = AppLocalizations::current();
  _title->setText(texts.serversManageProfilesTitle());
  _add->setToolTip(texts.serversAddNewProfile());
  _loadingLabel->setText(texts.serversLoading());
  _emptyTitle->setText(texts.serversNoProfiles());
  _emptyHint->setText(texts.serversAddProfileToStart());
  _emptyAdd->setText(texts.serversAddProfile());
  _floatingAdd->setText(QStringLiteral("+  ") + texts.serversAddProfile());
}

void OllamaServerProfilesScreen::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    retranslate();
    // While a load is running the rebuild can be skipped, since _loadProfiles ends with one that
    // picks up the new language.
    if (!_loading) rebuild();
  }
  QWidget::changeEvent(event);
}

// Refreshes the screen's copy from the store. The first rebuild() sees _loading set and just
// selects the loading page; the second one, with the flag cleared, creates the cards from the new
// data.
void OllamaServerProfilesScreen::_loadProfiles() {
  _loading = true;
  rebuild();
  _profiles = OllamaProfileManager::getProfiles();
  const auto active = OllamaProfileManager::getActiveProfile();
  // Only the id is kept. With no active profile it is nullopt, which compares unequal to any id,
  // so no card gets the badge.
  _activeId = active ? std::optional<QString>(active->id) : std::nullopt;
  _loading = false;
  rebuild();
}

// Builds one card for rebuild(), which adds it to the list layout. Handlers capture the profile by
// value, because the argument refers to an element of _profiles and that list is replaced on the
// next load.
QWidget* OllamaServerProfilesScreen::profileCard(const OllamaProfile& profile) {
  const bool active = _activeId == profile.id;
  auto* card = new QFrame(_list);
  card->setObjectName(QStringLiteral("profileCard_") + profile.id);
  card->setFrameShape(QFrame::StyledPanel);
  card->setProperty("active", active);
  card->setCursor(Qt::PointingHandCursor);
  const QString accent = active ? QStringLiteral("color:palette(highlight);") : QString();
  auto* row = new QHBoxLayout(card);
  auto* icon = label(QStringLiteral("🖥"), card);
  icon->setStyleSheet(accent + QStringLiteral("font-size:22px;"));
  row->addWidget(icon);
  auto* texts = new QVBoxLayout();
  auto* nameRow = new QHBoxLayout();
  auto* name = label(profile.name, card, QStringLiteral("profileName"));
  name->setStyleSheet(accent + QStringLiteral("font-weight:bold;"));
  nameRow->addWidget(name);
  if (active) {
    auto* badge = label(AppLocalizations::current().serversActiveBadge(), card, QStringLiteral("activeBadge"));
    badge->setStyleSheet(
        QStringLiteral("background:palette(highlight);color:palette(highlighted-text);border-radius:4px;"
                       "padding:1px 6px;font-size:10px;font-weight:bold;"));
    nameRow->addWidget(badge);
  }
  nameRow->addStretch();
  texts->addLayout(nameRow);
  auto* host = label(profile.host, card, QStringLiteral("profileHost"));
  host->setStyleSheet(QStringLiteral("font-size:11px;"));
  texts->addWidget(host);
  if (profile.backendType == OnlineBackendType::openaiCompatible)
    texts->addWidget(label(AppLocalizations::current().serversOpenAiCompatible(), card, QStringLiteral("compatLine")));
  // The card says that a credential is set but does not show it. An empty string counts the same
  // as no credential.
  if (profile.authValue && !profile.authValue->isEmpty()) {
    auto* auth = label(QStringLiteral("⚿ ") + AppLocalizations::current().serversAuthorizationConfigured(), card,
                       QStringLiteral("authLine"));
    auth->setStyleSheet(QStringLiteral("font-style:italic;font-size:11px;"));
    texts->addWidget(auth);
  }
  row->addLayout(texts, 1);
  auto* edit = new QPushButton(QStringLiteral("✎"), card);
  edit->setObjectName(QStringLiteral("editButton"));
  edit->setToolTip(AppLocalizations::current().commonEdit());
  connect(edit, &QPushButton::clicked, this,
          [this, profile]() { platform::detach(_editProfile(profile), "edit profile"); });
  row->addWidget(edit);
  auto* del = new QPushButton(QStringLiteral("🗑"), card);
  del->setObjectName(QStringLiteral("deleteButton"));
  del->setToolTip(AppLocalizations::current().deleteDialogDelete());
  del->setStyleSheet(QStringLiteral("color:#D32F2F;"));
  // The last remaining profile cannot be deleted from here: with one profile the button is
  // disabled, with two it is enabled. _deleteProfile does not repeat this check, so a new caller
  // has to make it.
  del->setEnabled(_profiles.size() >= 2);
  connect(del, &QPushButton::clicked, this, [this, profile]() { _deleteProfile(profile); });
  row->addWidget(del);
  // A click or Enter makes the profile active; right-click and the menu key offer the same
  // with editing and deleting (which asks first).
  struct Click : QObject {
    // Both callbacks must be set before the filter is installed, because eventFilter calls them
    // without testing for an empty function.
    std::function<void()> action;
    std::function<void(QPoint)> menu;
    bool eventFilter(QObject*, QEvent* e) override {
      // The event is passed on after the action, so the card still handles its own release. An
      // enabled edit or delete button takes its own clicks, and those do not arrive here.
      if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) action();
      if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
          action();
          // Consuming the key keeps it from travelling on to a parent widget that might react to
          // Return as well.
          return true;
        }
      }
      if (e->type() == QEvent::ContextMenu) {
        menu(static_cast<QContextMenuEvent*>(e)->globalPos());
        return true;
      }
      return false;
    }
  };
  card->setFocusPolicy(Qt::StrongFocus);
  auto* click = new Click();
  // The card owns the filter, so the filter and the captured profile are destroyed together with
  // it.
  click->setParent(card);
  click->action = [this, profile]() {
    // The comparison uses the active id at the time of the click. Clicking the card that is
    // already active therefore writes nothing and shows no message.
    if (_activeId != profile.id) _setActiveProfile(profile);
  };
  // canDelete is fixed when the card is built. That stays correct because every load rebuilds the
  // cards with the new count.
  click->menu = [this, card, profile, canDelete = _profiles.size() >= 2](QPoint at) {
    const auto& l = AppLocalizations::current();
    QMenu menu(card);
    menu.setObjectName(QStringLiteral("profileMenu"));
    // The entry for using a profile is left out for the active one, while editing and deleting are
    // listed for both.
    if (_activeId != profile.id)
      menu.addAction(l.settingsProfileMenuUse(), this, [this, profile]() { _setActiveProfile(profile); });
    menu.addAction(l.commonEdit(), this,
                   [this, profile]() { platform::detach(_editProfile(profile), "edit profile"); });
    QAction* remove = menu.addAction(l.deleteDialogDelete(), this, [this, profile]() { _deleteProfile(profile); });
    remove->setEnabled(canDelete);
    menu.exec(at);
  };
  card->installEventFilter(click);
  return card;
}

// Makes the visible page match _loading and _profiles. Call it after changing either of them or
// _activeId, as nothing else updates the cards.
void OllamaServerProfilesScreen::rebuild() {
  // The empty view has its own add button, so the floating one appears only together with the
  // list.
  _floatingAdd->setVisible(!_loading && !_profiles.isEmpty());
  if (_loading) {
    _stack->setCurrentIndex(0);
    return;
  }
  if (_profiles.isEmpty()) {
    _stack->setCurrentIndex(1);
    return;
  }
  // Empties the layout completely, including the stretch at its end, which has no widget. takeAt
  // hands over ownership of the item, so the item is deleted here separately from its widget.
  while (auto* item = _listLayout->takeAt(0)) {
    if (auto* w = item->widget()) {
      // The old card is hidden and detached at once, so it neither shows nor turns up among the
      // list's children next to its replacement.
      w->hide();
      w->setParent(nullptr);
      // Deletion has to wait for the event loop: a rebuild can be started by a click on this very
      // card, whose handler is still running.
      w->deleteLater();
    }
    delete item;
  }
  for (const auto& p : _profiles) _listLayout->addWidget(profileCard(p));
  _listLayout->addStretch();
  alignLabelsToStart(_list);
  _stack->setCurrentIndex(2);
}

// The text is recorded before the snack bar is attempted, so _lastMessage holds the latest message
// whether or not a bar appears.
void OllamaServerProfilesScreen::showMessage(const QString& text, int durationMs) {
  _lastMessage = text;
  showSnackBarIfPossible(this, SnackBar{text, durationMs, {}, {}});
}

// Switches the stored active profile first and then the running session. _activeId and the cards
// change only when both steps went through, so the badge does not move on a failure.
void OllamaServerProfilesScreen::_setActiveProfile(const OllamaProfile& profile) {
  // Remembered for the rollback below; nullopt means there is no earlier profile to go back to.
  const std::optional<QString> previous = _activeId;
  try {
    OllamaProfileManager::setActiveProfile(profile.id);
    // The profile is read back from the store, so the session gets the stored version rather than
    // the copy held by the card. That copy is used only if the store returns no active profile.
    applyProfileToSession(OllamaProfileManager::getActiveProfile().value_or(profile));
  } catch (const std::exception& e) {
    // A store that cannot write must not take the app down from a click; the earlier profile
    // stays the active one, as the session still talks to its server.
    try {
      // If the rollback fails too, its exception is dropped, and the message shows the error that
      // started it.
      if (previous) OllamaProfileManager::setActiveProfile(*previous);
    } catch (const std::exception&) {
    }
    showMessage(QString::fromUtf8(e.what()));
    return;
  }
  _activeId = profile.id;
  // `profile` may live in the handler of a card that this call discards. The cards are deleted
  // later, not immediately, which keeps profile.name readable for the message below.
  rebuild();
  showMessage(AppLocalizations::current().serversSwitchedTo(profile.name), 2000);
}

// Opens the editor on a copy of the profile and suspends until that page is popped. The parameter
// is taken by value so that it lives in the coroutine's frame and not in a card.
QCoro::Task<> OllamaServerProfilesScreen::_editProfile(OllamaProfile profile) {
  // The screen can be destroyed while the editor is open; the pointer then turns null and the code
  // after the wait leaves the members alone.
  QPointer<OllamaServerProfilesScreen> self(this);
  auto pushed = Navigator::of(this).push([profile](QDialog*) { return new ProfileEditorScreen(profile); });
  const QVariant result = co_await std::move(pushed);
  // The editor pops with true after a successful save. An empty result converts to false, so
  // leaving without one causes no reload.
  if (self && result.toBool()) _loadProfiles();
}

// Works like _editProfile, but an editor built without a profile creates a new one on saving.
QCoro::Task<> OllamaServerProfilesScreen::_addProfile() {
  QPointer<OllamaServerProfilesScreen> self(this);
  auto pushed = Navigator::of(this).push([](QDialog*) { return new ProfileEditorScreen(); });
  const QVariant result = co_await std::move(pushed);
  if (self && result.toBool()) _loadProfiles();
}

// Asks, deletes, then reloads the list. The profile is taken by value because the dialog runs its
// own event loop and the reload discards the card whose handler supplied it.
void OllamaServerProfilesScreen::_deleteProfile(OllamaProfile profile) {
  if (!confirmDelete || !confirmDelete(this, profile)) return;
  // This must be read before the delete, since afterwards the store can no longer tell whether the
  // removed profile was the active one.
  const bool wasActive = OllamaProfileManager::getActiveProfile().has_value() &&
                         OllamaProfileManager::getActiveProfile()->id == profile.id;
  try {
    OllamaProfileManager::deleteProfile(profile.id);
    // The session must not keep talking to a deleted server with its credential.
    if (wasActive) syncActiveOllamaClient();
  } catch (const std::exception& e) {
    // The exception may come from the delete or from the later sync, so the list is reloaded to
    // show what the store holds now.
    showMessage(QString::fromUtf8(e.what()));
    _loadProfiles();
    return;
  }
  _loadProfiles();
  showMessage(AppLocalizations::current().serversProfileDeleted(profile.name));
}

// ---- Editor ---------------------------------------------------------------------------

const QList<std::optional<int>>& ProfileEditorScreen::maxTokenChoices() {
  // The order is shared with _tokenChips: refresh() uses one index for both lists. The empty first
  // entry stands for the default and carries no number.
  static const QList<std::optional<int>> choices{std::nullopt, 2048, 4096, 8192, 16384};
  return choices;
}

// Given a profile, the editor changes it; given none, it creates one. The values without a text
// field are copied into members first, then the widgets are built, and refresh() finally brings
// the two into line.
ProfileEditorScreen::ProfileEditorScreen(std::optional<OllamaProfile> profile, QWidget* parent)
    : QWidget(parent), _profile(std::move(profile)) {
  setObjectName(QStringLiteral("profileEditorScreen"));
  if (_profile) {
    _backend = _profile->backendType;
    _vision = _profile->supportsVision;
    _maxTokens = _profile->maxTokens;
  }
  auto* outer = new QVBoxLayout(this);
  auto* titleRow = new QHBoxLayout();
  auto* title = label(
      _profile ? AppLocalizations::current().serversEditProfile() : AppLocalizations::current().serversAddProfile(),
      this, QStringLiteral("title"));
  title->setStyleSheet(QStringLiteral("font-size:20px;font-weight:bold;"));
  _saveTop = new QPushButton(AppLocalizations::current().tooltipSave(), this);
  _saveTop->setObjectName(QStringLiteral("saveTopButton"));
  _saveTop->setFlat(true);
  connect(_saveTop, &QPushButton::clicked, this, [this]() { platform::detach(_validateAndSave(), "save profile"); });
  titleRow->addWidget(title, 1);
  titleRow->addWidget(_saveTop);
  outer->addLayout(titleRow);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  _errorBanner = label(QString(), body, QStringLiteral("errorBanner"), true);
  _errorBanner->setStyleSheet(QStringLiteral("background:#FDECEA;color:#B71C1C;border-radius:8px;padding:10px;"));
  column->addWidget(_errorBanner);

  auto* selector = new QHBoxLayout();
  _ollamaButton = new QPushButton(QStringLiteral("🖥  Ollama"), body);
  _ollamaButton->setObjectName(QStringLiteral("ollamaBackendButton"));
  _compatButton = new QPushButton(QStringLiteral("⚙  ") + AppLocalizations::current().serversOpenAiCompatible(), body);
  _compatButton->setObjectName(QStringLiteral("compatBackendButton"));
  // The two buttons are checkable but not in an exclusive group. A click on the selected one would
  // uncheck it, and the refresh() in setBackend puts the check mark back.
  for (auto* b : {_ollamaButton, _compatButton}) {
    b->setCheckable(true);
    selector->addWidget(b, 1);
  }
  connect(_ollamaButton, &QPushButton::clicked, this, [this]() { setBackend(OnlineBackendType::ollama); });
  connect(_compatButton, &QPushButton::clicked, this, [this]() { setBackend(OnlineBackendType::openaiCompatible); });
  column->addLayout(selector);

  // Adds a heading, an input and a help line, stores the input in the member passed by reference
  // and returns the help label.
  auto field = [&](const QString& title, const QString& help, QLineEdit*& edit, const QString& name) {
    auto* heading = label(title, body);
    heading->setStyleSheet(QStringLiteral("font-weight:bold;"));
    column->addWidget(heading);
    edit = new QLineEdit(body);
    edit->setObjectName(name);
    column->addWidget(edit);
    auto* helpLabel = label(help, body, name + QStringLiteral("Help"), true);
    helpLabel->setStyleSheet(QStringLiteral("font-size:11px;"));
    column->addWidget(helpLabel);
    // textEdited fires for typing but not for setText, so a message disappears when the person
    // starts correcting it and not when code fills the field.
    connect(edit, &QLineEdit::textEdited, this, [this]() { setError(std::nullopt); });
    return helpLabel;
  };
  field(AppLocalizations::current().serversProfileNameRequiredLabel(),
        AppLocalizations::current().serversProfileNameHelp(), _name, QStringLiteral("nameField"));
  _name->setPlaceholderText(AppLocalizations::current().serversProfileNameHint());
  // The help text starts empty because it depends on the backend; refresh() supplies it.
  _hostHelp = field(AppLocalizations::current().serversHostUrlLabel(), QString(), _host, QStringLiteral("hostField"));
  _hostHelp->setObjectName(QStringLiteral("hostHelp"));
  field(AppLocalizations::current().serversAuthorizationLabel(), AppLocalizations::current().serversAuthorizationHelp(),
        _credential, QStringLiteral("credentialField"));
  _credential->setPlaceholderText(AppLocalizations::current().serversAuthorizationHint());
  _credential->setEchoMode(QLineEdit::Password);
  auto* eye = _credential->addAction(glyphIcon(QStringLiteral("👁")), QLineEdit::TrailingPosition);
  eye->setToolTip(AppLocalizations::current().serversShow());
  connect(eye, &QAction::triggered, this, [this]() {
    _credential->setEchoMode(_credential->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
  });

  _visionBox = new QWidget(body);
  auto* visionLayout = new QVBoxLayout(_visionBox);
  visionLayout->setContentsMargins(0, 0, 0, 0);
  _visionSwitch = new QCheckBox(AppLocalizations::current().serversVisionSwitch(), _visionBox);
  _visionSwitch->setObjectName(QStringLiteral("visionSwitch"));
  visionLayout->addWidget(_visionSwitch);
  auto* visionHelp = label(AppLocalizations::current().serversVisionHelp(), _visionBox, {}, true);
  visionHelp->setStyleSheet(QStringLiteral("font-size:11px;"));
  visionLayout->addWidget(visionHelp);
  // _vision follows the check box, so code that wants to change it should go through setVision.
  // The value is kept and saved even while the box is hidden for the Ollama backend.
  connect(_visionSwitch, &QCheckBox::toggled, this, [this](bool on) { _vision = on; });
  column->addWidget(_visionBox);

  column->addWidget(_buildMaxTokensRow());

  _cloudKeyLink = new QPushButton(AppLocalizations::current().serversGetCloudKey(), body);
  _cloudKeyLink->setObjectName(QStringLiteral("cloudKeyLink"));
  _cloudKeyLink->setFlat(true);
  connect(_cloudKeyLink, &QPushButton::clicked, this,
          []() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kCloudKeyPage))); });
  column->addWidget(_cloudKeyLink, 0, Qt::AlignLeft);

  _saveBottom = new QPushButton(AppLocalizations::current().serversSaveProfile(), body);
  // A right-to-left button draws its text apart from its icon, so only a left-to-right one has it.
  if (layoutDirection() == Qt::LeftToRight) _saveBottom->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  _saveBottom->setObjectName(QStringLiteral("saveProfileButton"));
  connect(_saveBottom, &QPushButton::clicked, this, [this]() { platform::detach(_validateAndSave(), "save profile"); });
  column->addWidget(_saveBottom);
  column->addStretch();

  // Fills the text fields for an edit. A profile without a credential gives an empty field.
  if (_profile) {
    _name->setText(_profile->name);
    _host->setText(_profile->host);
    _credential->setText(_profile->authValue.value_or(QString()));
  }
  _visionSwitch->setChecked(_vision);
  // This touches nearly every widget made above, including the token chips, so it cannot run
  // earlier.
  refresh();
  alignLabelsToStart(this);
}

// Creates one chip for each entry of maxTokenChoices and appends it to _tokenChips in the same
// order. The help line is left empty for refresh() to fill.
QWidget* ProfileEditorScreen::_buildMaxTokensRow() {
  auto* box = new QWidget(this);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* heading = label(AppLocalizations::current().serversMaxResponseTokens(), box);
  heading->setStyleSheet(QStringLiteral("font-weight:bold;"));
  layout->addWidget(heading);
  auto* chips = new QHBoxLayout();
  for (const auto& choice : maxTokenChoices()) {
    auto* chip = new QPushButton(choice ? QString::number(*choice) : AppLocalizations::current().serversDefault(), box);
    // The choice 2048 gives the name "tokensChip_2048" and the empty choice gives
    // "tokensChip_default", so the names do not change with the language.
    chip->setObjectName(QStringLiteral("tokensChip_") +
                        (choice ? QString::number(*choice) : QStringLiteral("default")));
    chip->setCheckable(true);
    connect(chip, &QPushButton::clicked, this, [this, choice]() { setMaxTokens(choice); });
    chips->addWidget(chip);
    _tokenChips << chip;
  }
  chips->addStretch();
  layout->addLayout(chips);
  _tokensHelp = label(QString(), box, QStringLiteral("tokensHelp"), true);
  _tokensHelp->setStyleSheet(QStringLiteral("font-size:11px;"));
  layout->addWidget(_tokensHelp);
  return box;
}

// Clears the error, which may concern the previous backend, and updates the dependent texts and
// widgets. What was typed into the fields stays.
void ProfileEditorScreen::setBackend(OnlineBackendType type) {
  _backend = type;
  setError(std::nullopt);
  refresh();
}

void ProfileEditorScreen::setMaxTokens(std::optional<int> value) {
  _maxTokens = value;
  refresh();
}

// Goes through the check box, whose toggled signal updates _vision, so the two cannot drift apart.
void ProfileEditorScreen::setVision(bool on) { _visionSwitch->setChecked(on); }

// Stores the error and shows the banner; nullopt hides it. This takes effect at once, without a
// call to refresh().
void ProfileEditorScreen::setError(std::optional<QString> error) {
  _error = std::move(error);
  _errorBanner->setText(QStringLiteral("⚠  ") + _error.value_or(QString()));
  _errorBanner->setVisible(_error.has_value());
}

// Derives button states, hints and visibility from _backend, _maxTokens, _saving and _error. Code
// that changes one of the first three must call it, or the page shows the old state.
void ProfileEditorScreen::refresh() {
  const bool ollama = _backend == OnlineBackendType::ollama;
  _ollamaButton->setChecked(ollama);
  _compatButton->setChecked(!ollama);
  _hostHelp->setText(ollama ? AppLocalizations::current().serversOllamaHostHelp()
                            : AppLocalizations::current().serversCompatHostHelp());
  _host->setPlaceholderText(ollama ? AppLocalizations::current().serversOllamaHostHint()
                                   : QStringLiteral("http://localhost:1234"));
  _visionBox->setVisible(!ollama);
  _cloudKeyLink->setVisible(ollama);
  const auto& choices = maxTokenChoices();
  // With 4096 chosen only that chip is checked, and nullopt checks the default chip. A stored
  // value outside the list, such as 1000, checks none and is kept until a chip is clicked.
  for (int i = 0; i < _tokenChips.size(); ++i) _tokenChips[i]->setChecked(choices[i] == _maxTokens);
  _tokensHelp->setText(ollama ? AppLocalizations::current().serversOllamaTokensHelp()
                              : AppLocalizations::current().serversCompatTokensHelp());
  _saveTop->setText(_saving ? QStringLiteral("…") : AppLocalizations::current().tooltipSave());
  _saveTop->setEnabled(!_saving);
  _saveBottom->setText(_saving ? AppLocalizations::current().serversValidating()
                               : AppLocalizations::current().serversSaveProfile());
  _saveBottom->setEnabled(!_saving);
  _errorBanner->setVisible(_error.has_value());
}

// Makes up to two requests: first the host itself, then its model list. Arguments are taken by
// value because they are needed after the coroutine has been suspended. Failures of the requests
// come back as false, not as exceptions.
QCoro::Task<bool> ProfileEditorScreen::ollamaReachable(QString host, HeaderMap headers) {
  const auto limit = serverWireLimits().probe;
  try {
    // The client belongs to the coroutine's frame and so outlives the wait for its reply; it is
    // released at the end of the block.
    std::unique_ptr<QNetworkAccessManager> client(OllamaHttpOverrides::createHttpClient());
    auto root = serverRequest("GET", QUrl(host), headers, {}, limit, client.get());
    const ServerResponse r = co_await std::move(root);
    // Both the status and the exact text must match. Any other answer, for example status 200 with
    // a different page, falls through to the second request.
    if (r.status == 200 && r.body == "Ollama is running") co_return true;
  } catch (const std::exception&) {
    // A connection failure or time-out still tries the model list.
  }
  try {
    std::unique_ptr<QNetworkAccessManager> client(OllamaHttpOverrides::createHttpClient());
    // The path is simply appended, so the host should come without a trailing slash;
    // _validateAndSave removes one before calling.
    auto tags = serverRequest("GET", QUrl(host + QStringLiteral("/api/tags")), headers, {}, limit, client.get());
    const ServerResponse r = co_await std::move(tags);
    if (r.status != 200) co_return false;
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so counts as unreachable. An empty model list still passes, because only the key is
    // required.
    const auto parsed = nlohmann::json::parse(r.body.toStdString(), nullptr, false);
    co_return parsed.is_object() && parsed.contains("models");
  } catch (const std::exception&) {
    co_return false;
  }
}

// Checks the input, probes the server, stores the profile and closes the page. Exits taken after
// _saving is set reset it while the page still exists, otherwise both save buttons would stay
// disabled.
QCoro::Task<> ProfileEditorScreen::_validateAndSave() {
  // Ignores a second call while the probe is running, which would otherwise save the profile
  // twice.
  if (_saving) co_return;
  QPointer<ProfileEditorScreen> self(this);
  const QString name = _name->text().trimmed();
  QString host = _host->text().trimmed();
  // Without this, appending "/api/tags" to a host that ends in a slash would produce a double
  // slash.
  if (host.endsWith(QLatin1Char('/'))) host.chop(1);
  const QString credential = _credential->text().trimmed();
  if (name.isEmpty()) {
    setError(AppLocalizations::current().serversProfileNameRequired());
    co_return;
  }
  const QUrl url(host, QUrl::StrictMode);
  // A scheme and a host are both required. "localhost:1234" is refused because it parses as scheme
  // "localhost" with path "1234" and no host.
  if (host.isEmpty() || !url.isValid() || url.scheme().isEmpty() || url.isRelative() || url.hasFragment() ||
      url.host().isEmpty()) {
    setError(AppLocalizations::current().serversInvalidHostUrl());
    co_return;
  }
  // Set only after the input checks, so their early returns have nothing to undo. The refresh()
  // below disables both save buttons and shows the progress text.
  _saving = true;
  setError(std::nullopt);
  refresh();
  HeaderMap headers;
  // The text becomes the whole header value; nothing such as "Bearer" is put in front of it here.
  if (!credential.isEmpty()) headers.insert(QStringLiteral("Authorization"), credential);
  // The backend buttons stay usable during the probe. Working from a copy makes sure that the type
  // that was tested is the type that gets stored.
  const OnlineBackendType backend = _backend;
  bool reachable = false;
  if (backend == OnlineBackendType::ollama) {
    auto probe = ollamaReachable(host, headers);
    reachable = co_await std::move(probe);
  } else {
    try {
      std::unique_ptr<QNetworkAccessManager> client(OllamaHttpOverrides::createHttpClient());
      // Failure is reported by an exception, so simply getting past the wait means the server
      // answered acceptably.
      auto verify = OpenAICompatibleClient::verifyHost(host, headers, client.get());
      co_await std::move(verify);
      reachable = true;
    } catch (const std::exception&) {
      reachable = false;
    }
  }
  // The page may have been closed during the probe. This must come before any member is used, and
  // in that case nothing is saved.
  if (!self) co_return;
  if (!reachable) {
    // Cleared before refresh() so the buttons become usable again and the person can correct the
    // input and retry.
    _saving = false;
    setError(backend == OnlineBackendType::ollama ? AppLocalizations::current().serversCannotReachOllama()
                                                  : AppLocalizations::current().serversCannotReachServer(host));
    refresh();
    co_return;
  }
  try {
    if (!_profile) {
      OllamaProfile p;
      // The id is the current time in milliseconds since the epoch, written as decimal digits.
      p.id = QString::number(QDateTime::currentMSecsSinceEpoch());
      p.name = name;
      p.host = host;
      // An empty field leaves authValue unset, so a profile without a credential does not carry an
      // empty string.
      if (!credential.isEmpty()) p.authValue = credential;
      p.backendType = backend;
      p.supportsVision = _vision;
      p.maxTokens = _maxTokens;
      OllamaProfileManager::addProfile(p);
    } else {
      // An emptied credential field removes the stored credential.
      OllamaProfileManager::updateProfile(
          _profile->copyWith(name, host, backend, _vision, credential, _maxTokens, !_maxTokens.has_value()));
    }
    // Runs after the write so that the session sees the new data. It is inside the try block, so
    // an exception here is also shown as a failed save and keeps the page open.
    syncActiveOllamaClient();
  } catch (const std::exception& e) {
    _saving = false;
    setError(AppLocalizations::current().serversSaveProfileFailed(QString::fromUtf8(e.what())));
    refresh();
    co_return;
  }
  _saving = false;
  refresh();
  // Listeners are told while the page is still in place; closing comes afterwards.
  Q_EMIT saved();
  // The value true is what _addProfile and _editProfile wait for before they reload the list.
  closePage(this, true);
}

}  // namespace corvelle::app
