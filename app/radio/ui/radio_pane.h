#pragma once

#include "radio/dj/radio_host.h"
#include "radio/ui/radio_screen.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

// The radio's page: the folder prompt until a music folder is chosen, then the DJ controls
// above the radio screen. Inside the desktop shell it has no title bar of its own (the shell
// titles it); elsewhere it carries "Radio" with a back control. Escape and the back control
// call `onClose`; stopping the radio keeps the page.
class RadioPane : public QWidget {
  Q_OBJECT
 public:
  using FolderPicker = std::function<QCoro::Task<std::optional<QString>>(QWidget* parent)>;

  explicit RadioPane(bool inShell, RadioScreen::Parts parts = {}, QWidget* parent = nullptr);

  std::function<void()> onClose;
  // The system folder picker; tests answer it themselves.
  static FolderPicker& folderPicker();

  QString folder() const { return _folder; }
  RadioScreen* screen() const { return _screen; }
  QCoro::Task<> chooseFolder();

  // Below this width the frequency choice goes on a line of its own.
  static constexpr int kOneRowWidth = 500;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();
  void showContent();
  void retext();
  void arrangeControls();

  bool _inShell;
  RadioScreen::Parts _parts;
  QString _folder;
  QString _keyFolder;
  bool _djEnabled = false;
  DjFrequency _frequency = DjFrequency::moderate;

  QLabel* _pageTitle = nullptr;
  QToolButton* _back = nullptr;
  QVBoxLayout* _body = nullptr;
  QWidget* _prompt = nullptr;
  QLabel* _headline = nullptr;
  QLabel* _hint = nullptr;
  QPushButton* _choose = nullptr;
  QWidget* _controls = nullptr;
  QCheckBox* _dj = nullptr;
  QComboBox* _frequencyChoice = nullptr;
  QToolButton* _otherFolder = nullptr;
  bool _oneRow = true;
  RadioScreen* _screen = nullptr;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

 public:
  ~RadioPane() override { *_alive = false; }
};

}  // namespace corvelle::app
