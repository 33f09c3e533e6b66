#include "settings/ui/server_profile_section.h"

#include "chat_session/session_state.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "servers/ui/screen_ollama_server_profiles.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"
#include "widgets/settings_page.h"
#include "widgets/settings_rows.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

OllamaProfile loopbackDefault() {
  OllamaProfile profile;
  profile.id = QStringLiteral("default");
  profile.name = QStringLiteral("Default");
  profile.host = QStringLiteral("http://127.0.0.1:11434");
  return profile;
}

}  // namespace

ServerProfileSection::ServerProfileSection(QWidget* parent, bool compact) : QWidget(parent) {
  setObjectName(QStringLiteral("serverProfileSection"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  _label = new QLabel(this);
  _label->setObjectName(QStringLiteral("serverProfileLabel"));
  column->addWidget(_label);
  auto* row = new QHBoxLayout();
  _dropdown = screen_settings::guardedComboBox(this);
  _dropdown->setObjectName(QStringLiteral("serverProfileDropdown"));
  _dropdown->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  _dropdown->setMinimumContentsLength(compact ? 8 : 16);
  _label->setBuddy(_dropdown);
  row->addWidget(_dropdown, 1);
  _manage = new QToolButton(this);
  _manage->setObjectName(QStringLiteral("manageProfiles"));
  _manage->setText(QStringLiteral("\u2699"));
  row->addWidget(_manage);
  column->addLayout(row);
  _details = settingsCard(this, QStringLiteral("currentProfileDetails"));
  _details->layout()->setContentsMargins(0, 4, 0, 0);
  _heading = settingsHeading(QString(), _details);
  _details->layout()->addWidget(_heading);
  _host = new QLabel(_details);
  _host->setObjectName(QStringLiteral("currentProfileHost"));
  _host->setTextFormat(Qt::PlainText);
  _host->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _host->setWordWrap(true);
  _details->layout()->addWidget(_host);
  _authorization = new QLabel(_details);
  _authorization->setObjectName(QStringLiteral("authorizationConfigured"));
  _details->layout()->addWidget(_authorization);
  column->addWidget(_details);
  retext();

  connect(_dropdown, &QComboBox::activated, this,
          [this](int index) { switchProfile(_dropdown->itemData(index).toString()); });
  connect(_manage, &QToolButton::clicked, this, [this]() { openManager(); });
  // Hidden until the profiles are read.
  setVisible(false);
  loadProfiles();
}

void ServerProfileSection::retext() {
  const auto& l = AppLocalizations::current();
  _label->setText(l.settingsServerProfile());
  _manage->setToolTip(l.settingsManageProfiles());
  _manage->setAccessibleName(l.settingsManageProfiles());
  _heading->setText(l.settingsCurrentProfileDetails());
  _authorization->setText(l.serversAuthorizationConfigured());
}

void ServerProfileSection::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retext();
}

void ServerProfileSection::loadProfiles() {
  try {
    OllamaProfileManager::migrateLegacyConfig();
    _profiles = OllamaProfileManager::getProfiles();
    _activeProfile = OllamaProfileManager::getActiveProfile();
    if (!_activeProfile && _profiles.isEmpty()) {
      const OllamaProfile created = loopbackDefault();
      OllamaProfileManager::addProfile(created);
      _profiles = {created};
      _activeProfile = created;
    } else if (!_activeProfile) {
      _activeProfile = _profiles.first();
      OllamaProfileManager::setActiveProfile(_activeProfile->id);
    }
    session().ollamaHost = _activeProfile->host;
  } catch (const std::exception& e) {
    // The section shows what was read; the session keeps the host it had.
    qWarning().noquote() << "settings: the server profiles could not be read -" << e.what();
  }
  _loading = false;
  refill();
  Q_EMIT hostChanged();
}

void ServerProfileSection::refill() {
  const QSignalBlocker quiet(_dropdown);
  _dropdown->clear();
  for (const auto& profile : _profiles) _dropdown->addItem(profile.name, profile.id);
  if (_activeProfile) _dropdown->setCurrentIndex(_dropdown->findData(_activeProfile->id));
  _details->setVisible(_activeProfile.has_value());
  if (_activeProfile) {
    _host->setText(_activeProfile->host);
    _authorization->setVisible(_activeProfile->authValue && !_activeProfile->authValue->isEmpty());
  }
  setVisible(!_loading);
}

void ServerProfileSection::switchProfile(const QString& id) {
  // A pick while a switch runs (a store call may wait on the desktop keyring) comes after it.
  if (_switching) {
    _pendingPick = id;
    return;
  }
  _switching = true;
  applyOne(id);
  while (_pendingPick) {
    const QString next = *_pendingPick;
    _pendingPick.reset();
    applyOne(next);
  }
  _switching = false;
}

void ServerProfileSection::applyOne(const QString& id) {
  // The pick is looked up in the store, not in the list shown: the profile manager may have
  // deleted or edited it since the list was read.
  std::optional<OllamaProfile> picked;
  QString shownName = id;
  for (const auto& profile : _profiles)
    if (profile.id == id) shownName = profile.name;
  try {
    for (const auto& profile : OllamaProfileManager::getProfiles())
      if (profile.id == id) picked = profile;
  } catch (const std::exception& e) {
    showSnackBarIfPossible(
        this, SnackBar{AppLocalizations::current().settingsProfileSwitchFailed(QString::fromUtf8(e.what())),
                       4000,
                       QStringLiteral("\u2715"),
                       {}});
    return;
  }
  if (!picked) {
    showSnackBarIfPossible(
        this, SnackBar{AppLocalizations::current().settingsProfileGone(shownName), 4000, QStringLiteral("\u2715"), {}});
    loadProfiles();
    return;
  }
  const std::optional<OllamaProfile> previous = _activeProfile;
  try {
    OllamaProfileManager::setActiveProfile(picked->id);
    // Host and headers as one: either both reach the store and the session, or neither.
    applyProfileToSession(*picked);
    _activeProfile = picked;
  } catch (const std::exception& e) {
    if (previous) {
      try {
        OllamaProfileManager::setActiveProfile(previous->id);
      } catch (const std::exception& again) {
        qWarning().noquote() << "settings: the earlier server profile could not be restored -" << again.what();
      }
    }
    showSnackBarIfPossible(
        this, SnackBar{AppLocalizations::current().settingsProfileSwitchFailed(QString::fromUtf8(e.what())),
                       4000,
                       QStringLiteral("\u2715"),
                       {}});
  }
  refill();
  Q_EMIT hostChanged();
}

void ServerProfileSection::openManager() {
  QPointer<ServerProfileSection> self(this);
  platform::detach(
      [](QPointer<ServerProfileSection> self) -> QCoro::Task<> {
        SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new OllamaServerProfilesScreen(); };
        auto pushed = Navigator::of(self).push(builder);
        co_await std::move(pushed);
        if (self) self->loadProfiles();
      }(self),
      "server profiles");
}

void ServerProfileSection::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("serverProfileMenu"));
  const auto& l = AppLocalizations::current();
  for (const auto& profile : _profiles) {
    if (_activeProfile && profile.id == _activeProfile->id) continue;
    const QString id = profile.id;
    // A name's "&" is shown as typed, not taken for a shortcut mark.
    menu.addAction(l.settingsProfileMenuUse() + QStringLiteral(": ") +
                       QString(profile.name).replace(QStringLiteral("&"), QStringLiteral("&&")),
                   this, [this, id]() { switchProfile(id); });
  }
  menu.addAction(l.settingsManageProfiles(), this, [this]() { openManager(); });
  menu.exec(event->globalPos());
  event->accept();
}

}  // namespace corvelle::app
