#pragma once

// One selectable row of the transcription-model sheet: a radio mark, the title with an optional
// badge chip, a two-line subtitle and an optional control at the end. A row that is not enabled
// shows its mark, title and subtitle in the disabled colour and ignores taps; its end control
// (a "Download" button) stays usable.

#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app {

class ModelTile : public QFrame {
  Q_OBJECT
 public:
  ModelTile(bool selected, bool enabled, const QString& title, const std::optional<QString>& badge,
            const QString& subtitle, std::function<void()> onTap, QWidget* trailing = nullptr,
            QWidget* parent = nullptr);

  bool isSelected() const { return _selected; }
  bool isTappable() const { return _enabled && _onTap != nullptr; }
  void tap();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool _selected;
  bool _enabled;
  std::function<void()> _onTap;
};

}  // namespace corvelle::app
