#pragma once

#include "model_library/local_model.h"

class QWidget;

namespace corvelle::app {

// Everything the catalogue knows about one model, with its fit for this machine.
class ModelDetailsSheet {
 public:
  static void show(QWidget* parent, const LocalModel& model);
  // The sheet's content, for tests and screenshots.
  static QWidget* build(const LocalModel& model, QWidget* parent);
  static QString formatContextLength(qint64 n);
  static QString shortLicenseName(const QString& license);
  // A record's stand-in "Unknown" (a licence or quantization the file did not name) in the
  // current language; any other value as it is.
  static QString shownRecordValue(const QString& value);
};

}  // namespace corvelle::app
