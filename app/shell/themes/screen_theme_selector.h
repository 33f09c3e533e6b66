#pragma once

#include <QList>
#include <QWidget>

class QVBoxLayout;

namespace corvelle::app {

// The list of colour themes: one card per catalogue theme in the brightness the app
// shows now; tapping one stores it and re-themes the whole app at once.
class ThemeSelectorScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ThemeSelectorScreen(QWidget* parent = nullptr);
  QString currentThemeId() const { return _currentThemeId; }
  // What a tap on a theme's card does.
  void choose(const QString& themeId);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuildCards();
  QWidget* card(int index);
  QVBoxLayout* _cards;
  QString _currentThemeId;
};

}  // namespace corvelle::app
