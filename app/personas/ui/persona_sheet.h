#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>

class QDialog;
class QVBoxLayout;

namespace corvelle::app {

class PersonaCard;

// The list of every persona (built-ins first, then the custom ones) with the active one
// selected. A tap only selects; "Apply" makes the selection the active persona, then runs
// onApplied. Closing the sheet any other way applies nothing.
class PersonaSheet : public QWidget {
  Q_OBJECT
 public:
  explicit PersonaSheet(QWidget* parent = nullptr);
  std::function<void()> onApplied;

  const QString& selectedId() const { return _selected; }
  void select(const QString& id);
  void apply();

 private:
  QString _selected;
  QList<PersonaCard*> _cards;
};

// Opens the sheet over `context` (a dialog where the desktop shell is active, else a
// bottom sheet); after an apply it runs `applied` and closes.
QCoro::Task<> openPersonaSheet(QWidget* context, std::function<void()> applied);

}  // namespace corvelle::app
