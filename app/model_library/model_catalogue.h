#pragma once

#include "model_library/local_model.h"

#include <QList>

namespace corvelle::app {

// The built-in catalogue: 105 models shipped as data with the app. Entries marked for the
// desktop are left out when `desktop` is false. Hub paths in the data resolve against the
// model hub's configured address at build time.
class ModelCatalogue {
 public:
  static QList<LocalModel> build(bool desktop);
  // The JSON document (the app's bundled resource unless a test replaced it).
  static QByteArray document();
};

}  // namespace corvelle::app
