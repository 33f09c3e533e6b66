#pragma once

#include "model_library/local_model.h"

#include <optional>

class QWidget;

namespace corvelle::app {

// The format picker of a model with several formats; none when dismissed.
std::optional<ModelFormat> showFormatPicker(QWidget* parent, const LocalModel& model);
// The gated-model terms dialog; true for "I Accept — Download".
bool confirmLicenseTerms(QWidget* parent, const LocalModel& model);
// The hub token dialog: 0 nothing changed, 1 saved, 2 removed.
int showHubTokenDialog(QWidget* parent);
// The one-time terms of imported models; true once accepted.
bool showCustomModelTerms(QWidget* parent);
// The report dialog of an imported model.
void showReportDialog(QWidget* parent, const QString& fileName);

}  // namespace corvelle::app
