#pragma once

#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

class QDialog;
class QListWidget;
class QStackedWidget;

namespace corvelle::app {

class Navigator;
class ServerProfileSection;

// One section of the settings dialog: its icon name, its title and the builder of its page.
struct SettingsSection {
  QString icon;
  QString title;
  std::function<QWidget*()> builder;
};

// The 18 sections, Interface first and About last.
QList<SettingsSection> desktopSettingsSections();

// Extra content for the Interface section's page (the theme selector's entry); set by the
// shell at start.
void setInterfaceSectionExtras(std::function<QWidget*(QWidget* page)> extras);
// The builder set above (empty when none was set); the Interface page shows it as its theme row.
const std::function<QWidget*(QWidget* page)>& interfaceSectionExtras();

// The page of the "Help & Tutorial" section, which lives above the settings; set by the shell
// at start. Until then the section shows the help and support page.
void setHelpTutorialPage(std::function<QWidget*()> page);

// The dialog's size in a window: at most 920 × 660, 40 px from every edge, never negative.
QSize settingsDialogSize(QSize window);

// The settings in one dialog: the section list on the left, the selected section's page on
// the right inside a navigation of its own, so that pages it opens stay in the pane.
class DesktopSettingsDialog : public QWidget {
  Q_OBJECT
 public:
  explicit DesktopSettingsDialog(int initialIndex = 0, QWidget* parent = nullptr);
  int selectedIndex() const { return _selectedIndex; }
  void select(int index);
  Navigator* pane() const { return _pane; }
  QListWidget* sectionList() const { return _list; }
  ServerProfileSection* serverSection() const { return _server; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  void retext();
  QListWidget* _list;
  ServerProfileSection* _server = nullptr;
  QWidget* _separator;
  bool _restyling = false;
  QStackedWidget* _paneHost;
  QPointer<Navigator> _pane;
  int _selectedIndex = -1;
};

// Opens the dialog over `context`'s window with the given section (Interface unless said),
// sets `mainChatCovered` while it is open and calls `closed` when it closes, however it
// was closed. Returns the dialog.
QDialog* showDesktopSettingsDialog(QWidget* context, std::function<void()> closed = {}, int initialIndex = 0);

}  // namespace corvelle::app
