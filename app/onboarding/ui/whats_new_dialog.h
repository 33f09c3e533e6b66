#pragma once

#include "onboarding/whats_new_manager.h"

#include <QCoroTask>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

namespace corvelle::app {

// The notes of the versions the person has not seen. A click outside does not close it;
// Escape and "Got it!" dismiss, a note's button or "Manage email updates" navigate.
class WhatsNewDialog : public QDialog {
  Q_OBJECT
 public:
  WhatsNewDialog(const QString& version, const QList<NewFeature>& notes, QWidget* parent = nullptr);
  // The route chosen, empty when dismissed.
  QString chosenRoute() const { return _route; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void navigate(const QString& route);
  void buildTexts();

  QString _version;
  QList<NewFeature> _notes;
  QString _route;
};

// Shows the dialog over `context` with the new notes when there are any; each of its actions
// stores the version as seen, and a route chosen goes to `navigate` after it closed.
QCoro::Task<> showWhatsNewDialog(QWidget* context, std::function<void(const QString&)> navigate);

}  // namespace corvelle::app
