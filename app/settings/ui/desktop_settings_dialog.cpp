#include "settings/ui/desktop_settings_dialog.h"

#include "benchmarks/ui/screen_benchmark.h"
#include "chat_session/session_state.h"
#include "cloud_providers/ui/cloud_ai_config_screen.h"
#include "export/ui/screen_settings_export.h"
#include "l10n/localization.h"
#include "local_api/ui/screen_local_api_settings.h"
#include "local_inference/ui/local_llm_config_settings.h"
#include "local_inference/ui/screen_device_hardware.h"
#include "mcp/ui/mcp_servers_page.h"
#include "model_library/ui/screen_local_models.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "prompt_aids/ui/follow_up_settings.h"
#include "prompt_aids/ui/screen_templates.h"
#include "servers/ollama_profiles.h"
#include "servers/ui/ollama_models_settings.h"
#include "servers/ui/screen_model_profiles.h"
#include "servers/ui/screen_ollama_server_profiles.h"
#include "settings/ui/screen_help_support.h"
#include "settings/ui/screen_settings_about.h"
#include "settings/ui/screen_settings_behavior.h"
#include "settings/ui/screen_settings_interface.h"
#include "settings/ui/screen_settings_voice.h"
#include "settings/ui/server_profile_section.h"
#include "tools/ui/tool_settings_page.h"
#include "usage/ui/screen_analytics.h"
#include "widgets/navigator.h"
#include "widgets/wheel_guard.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {

// The settings surface has no default button. A plain dialog makes the first button of the
// page it opens on its default, and Return on any switch or box then pressed it: the Interface
// page's "Stream" segment, the Behaviour page's "Online" mode, the Voice page's first preset.
// A focused button still takes Return itself.
class SettingsSurface : public QDialog {
 public:
  using QDialog::QDialog;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }
};

std::function<QWidget*(QWidget*)>& interfaceExtras() {
  static std::function<QWidget*(QWidget*)> extras;
  return extras;
}

std::function<QWidget*()>& helpTutorialPage() {
  static std::function<QWidget*()> page;
  return page;
}

QString iconGlyph(const QString& icon) {
  // Small glyphs that every font of the desktop has; the section titles carry the meaning.
  static const QHash<QString, QString> glyphs = {
      {QStringLiteral("palette"), QStringLiteral("◐")},  {QStringLiteral("tune"), QStringLiteral("≡")},
      {QStringLiteral("mic"), QStringLiteral("●")},      {QStringLiteral("storage"), QStringLiteral("▤")},
      {QStringLiteral("cloud"), QStringLiteral("☁")},    {QStringLiteral("dns"), QStringLiteral("▦")},
      {QStringLiteral("language"), QStringLiteral("◎")}, {QStringLiteral("layers"), QStringLiteral("◈")},
      {QStringLiteral("build"), QStringLiteral("✎")},    {QStringLiteral("extension"), QStringLiteral("◆")},
      {QStringLiteral("api"), QStringLiteral("⇄")},      {QStringLiteral("description"), QStringLiteral("▭")},
      {QStringLiteral("speed"), QStringLiteral("◔")},    {QStringLiteral("memory"), QStringLiteral("▣")},
      {QStringLiteral("insights"), QStringLiteral("◭")}, {QStringLiteral("import_export"), QStringLiteral("⇅")},
      {QStringLiteral("help"), QStringLiteral("?")},     {QStringLiteral("info"), QStringLiteral("i")},
  };
  return glyphs.value(icon, QStringLiteral("•"));
}

}  // namespace

void setInterfaceSectionExtras(std::function<QWidget*(QWidget*)> extras) { interfaceExtras() = std::move(extras); }
void setHelpTutorialPage(std::function<QWidget*()> page) { helpTutorialPage() = std::move(page); }
const std::function<QWidget*(QWidget*)>& interfaceSectionExtras() { return interfaceExtras(); }

QList<SettingsSection> desktopSettingsSections() {
  // Built on each call: the titles follow the app's current language.
  const auto& l = AppLocalizations::current();
  return {
      {QStringLiteral("palette"), l.settingsTitleInterface(),
       []() -> QWidget* { return new ScreenSettingsInterface(); }},
      {QStringLiteral("tune"), l.settingsTitleBehavior(), []() -> QWidget* { return new ScreenSettingsBehavior(); }},
      {QStringLiteral("mic"), l.settingsTitleVoice(), []() -> QWidget* { return new ScreenSettingsVoice(); }},
      {QStringLiteral("storage"), l.settingsTitleLocalModels(), []() -> QWidget* { return new ScreenLocalModels(); }},
      {QStringLiteral("cloud"), l.settingsSectionCloudAi(), []() -> QWidget* { return new CloudAIConfigScreen(); }},
      {QStringLiteral("dns"), l.settingsSectionOnlineServers(),
       []() -> QWidget* {
         OllamaProfileManager::migrateLegacyConfig();
         return new OllamaServerProfilesScreen();
       }},
      {QStringLiteral("language"), l.settingsSectionOnlineModels(),
       []() -> QWidget* { return new OllamaModelsSettings(); }},
      {QStringLiteral("layers"), l.settingsSectionModelProfiles(),
       []() -> QWidget* { return new ScreenModelProfiles(); }},
      {QStringLiteral("build"), l.settingsSectionTools(), []() -> QWidget* { return new ToolSettingsPage(); }},
      {QStringLiteral("extension"), l.settingsSectionMcpServers(), []() -> QWidget* { return new MCPServersPage(); }},
      {QStringLiteral("api"), l.settingsSectionLocalApi(), []() -> QWidget* { return new ScreenLocalApiSettings(); }},
      {QStringLiteral("description"), l.settingsSectionTemplates(), []() -> QWidget* { return new ScreenTemplates(); }},
      {QStringLiteral("speed"), l.settingsTitleBenchmark(), []() -> QWidget* { return new ScreenBenchmark(); }},
      {QStringLiteral("memory"), l.settingsTitleDeviceHardware(),
       []() -> QWidget* { return new ScreenDeviceHardware(); }},
      {QStringLiteral("insights"), l.settingsSectionAnalytics(), []() -> QWidget* { return new ScreenAnalytics(); }},
      {QStringLiteral("import_export"), l.settingsTitleExport(),
       []() -> QWidget* { return new ScreenSettingsExport(); }},
      {QStringLiteral("help"), l.settingsSectionHelp(),
       []() -> QWidget* { return helpTutorialPage() ? helpTutorialPage()() : new ScreenHelpSupport(); }},
      {QStringLiteral("info"), l.settingsTitleAbout(), []() -> QWidget* { return new ScreenSettingsAbout(); }},
  };
}

QSize settingsDialogSize(QSize window) {
  return QSize(std::max(0, std::min(920, window.width() - 80)), std::max(0, std::min(660, window.height() - 80)));
}

DesktopSettingsDialog::DesktopSettingsDialog(int initialIndex, QWidget* parent)
    : QWidget(parent), _list(new QListWidget(this)), _paneHost(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("desktopSettingsDialog"));
  installWheelGuard();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  _list->setObjectName(QStringLiteral("settingsSectionList"));
  _list->setFixedWidth(220);
  _list->setFrameShape(QFrame::NoFrame);
  _list->setSpacing(1);
  _list->setUniformItemSizes(true);
  _list->setTextElideMode(Qt::ElideRight);
  for (const auto& section : desktopSettingsSections()) {
    auto* item = new QListWidgetItem(iconGlyph(section.icon) + QStringLiteral("   ") + section.title, _list);
    item->setData(Qt::UserRole, section.title);
  }
  _separator = new QWidget(this);
  _separator->setObjectName(QStringLiteral("settingsSeparator"));
  _separator->setFixedWidth(1);
  _separator->setAttribute(Qt::WA_StyledBackground, true);
  _paneHost->setObjectName(QStringLiteral("settingsPaneHost"));
  // The active server profile and its switch stand above the sections, whichever is open.
  auto* side = new QWidget(this);
  side->setObjectName(QStringLiteral("settingsSide"));
  side->setFixedWidth(220);
  auto* sideColumn = new QVBoxLayout(side);
  sideColumn->setContentsMargins(0, 0, 0, 0);
  sideColumn->setSpacing(0);
  _server = new ServerProfileSection(side, true);
  _server->setContentsMargins(12, 10, 12, 10);
  sideColumn->addWidget(_server);
  sideColumn->addWidget(_list, 1);
  row->addWidget(side);
  row->addWidget(_separator);
  row->addWidget(_paneHost, 1);
  restyle();
  connect(_list, &QListWidget::currentRowChanged, this, [this](int index) { select(index); });
  select(std::clamp(initialIndex, 0, static_cast<int>(desktopSettingsSections().size()) - 1));
}

void DesktopSettingsDialog::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new theme arrives as a palette change; only the children are restyled here, so the
  // change does not come back to this widget.
  if (event->type() == QEvent::PaletteChange && !_restyling) restyle();
  if (event->type() == QEvent::LanguageChange) retext();
}

void DesktopSettingsDialog::retext() {
  // The section titles and the open page are built from the catalogue: both are made again
  // in the new language (the page is made anew, as its widgets keep the texts they got).
  const auto sections = desktopSettingsSections();
  for (int i = 0; i < _list->count() && i < sections.size(); ++i) {
    _list->item(i)->setText(iconGlyph(sections[i].icon) + QStringLiteral("   ") + sections[i].title);
    _list->item(i)->setData(Qt::UserRole, sections[i].title);
  }
  if (QWidget* surface = window(); surface && surface != this)
    surface->setWindowTitle(AppLocalizations::current().shellSettings());
  const int shown = _selectedIndex;
  _selectedIndex = -1;
  // After the change has reached the old page: its own handlers may still be running.
  QPointer<DesktopSettingsDialog> self(this);
  QTimer::singleShot(0, this, [self, shown] {
    if (self && self->_selectedIndex == -1) self->select(shown);
  });
}

void DesktopSettingsDialog::restyle() {
  _restyling = true;
  const QPalette pal = palette();
  const QColor primary = pal.color(QPalette::Highlight);
  const QColor text = pal.color(QPalette::WindowText);
  auto rgba = [](const QColor& c, int alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
  };
  _list->setStyleSheet(QStringLiteral("#settingsSectionList{background:%1;padding:8px;outline:0;border:none;}"
                                      "#settingsSectionList::item{padding:7px 8px;border-radius:8px;color:%2;}"
                                      "#settingsSectionList::item:selected{background:%3;color:%4;}"
                                      "#settingsSectionList::item:hover:!selected{background:%5;}")
                           .arg(pal.color(QPalette::AlternateBase).name(), text.name(), rgba(primary, 20),
                                primary.name(), rgba(text, 10)));
  _separator->setStyleSheet(QStringLiteral("background:%1;").arg(rgba(text, 16)));
  _restyling = false;
}

void DesktopSettingsDialog::select(int index) {
  if (index < 0 || index >= desktopSettingsSections().size()) return;
  if (_list->currentRow() != index) _list->setCurrentRow(index);  // comes back here
  // The same section keeps its page stack.
  if (index == _selectedIndex && _pane) return;
  _selectedIndex = index;
  if (_pane) {
    _paneHost->removeWidget(_pane);
    _pane->deleteLater();
  }
  _pane = new Navigator(_paneHost);
  _pane->setObjectName(QStringLiteral("settings-section-%1").arg(index));
  _pane->setRoot(desktopSettingsSections()[index].builder());
  _paneHost->addWidget(_pane);
  _paneHost->setCurrentWidget(_pane);
}

QDialog* showDesktopSettingsDialog(QWidget* context, std::function<void()> closed, int initialIndex) {
  session().mainChatCovered = true;
  QWidget* window = context ? context->window() : nullptr;
  auto* dialog = new SettingsSurface(window);
  dialog->setObjectName(QStringLiteral("desktopSettingsSurface"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setWindowTitle(AppLocalizations::current().shellSettings());
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new DesktopSettingsDialog(initialIndex, dialog));
  const QSize size = settingsDialogSize(window ? window->size() : QSize(1000, 740));
  dialog->resize(size);
  if (window) dialog->move(window->geometry().center() - QPoint(size.width() / 2, size.height() / 2));
  QObject::connect(dialog, &QDialog::finished, dialog, [closed = std::move(closed)](int) {
    session().mainChatCovered = false;
    if (closed) closed();
  });
  dialog->show();
  return dialog;
}

}  // namespace corvelle::app
