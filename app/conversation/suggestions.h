#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace corvelle::app {

// One category of the empty chat's suggestion picker.
struct SuggestionCategory {
  QString id;
  QString label;
  QString icon;  // the icon's name
  QStringList prompts;
  QString question;
};

// The four built-in categories, in order.
const QList<SuggestionCategory>& suggestionCategories();
const SuggestionCategory* suggestionCategoryById(const QString& id);

// The catalogue's label and prompts in the current language for the built-in ids; the
// category's own texts for any other id.
QString localizedSuggestionLabel(const SuggestionCategory& category);
QStringList localizedSuggestionPrompts(const SuggestionCategory& category);

// "Loading " + name + "..." for the model-loading notice.
QString modelLoadingText(const QString& displayName, const QString& modelName);

}  // namespace corvelle::app
