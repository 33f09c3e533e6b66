#include "onboarding/ui/whats_new_dialog.h"

#include <QEvent>

namespace corvelle::app {

WhatsNewDialog::WhatsNewDialog(const QString& version, const QList<NewFeature>& notes, QWidget* parent)
    : QDialog(parent), _version(version), _notes(notes) {}
void WhatsNewDialog::changeEvent(QEvent* event) { QDialog::changeEvent(event); }
void WhatsNewDialog::navigate(const QString& route) {
  _route = route;
  accept();
}
void WhatsNewDialog::buildTexts() {}
QCoro::Task<> showWhatsNewDialog(QWidget*, std::function<void(const QString&)>) { co_return; }

}  // namespace corvelle::app
