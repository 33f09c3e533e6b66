#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// A reusable prompt with "{variable}" placeholders.
struct PromptTemplate {
  QString id;
  QString name;
  QString description;
  QString templateText;  // the JSON key is "template"
  QString category;
  QStringList variables;  // names in order of first appearance, no repeats
  bool isBuiltIn = false;

  nlohmann::ordered_json toJson() const;
  // Throws TemplateFormatError when a required key is missing, null or of another kind.
  static PromptTemplate fromJson(const nlohmann::ordered_json& json);
};

class TemplateFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Variable name to value, for filling.
using TemplateValues = QMap<QString, QString>;

// The template library: the built-ins shipped as data, the person's own templates, their
// favourites, recents and use counts, all in the preferences store. Stateless but for the
// built-in list; UI thread only. A null or unopened store reads as empty and takes no writes.
class TemplateManager {
 public:
  static constexpr int kMaxRecent = 10;
  static constexpr int kShownRecent = 5;
  static constexpr int kShownSuggested = 5;

  static const QList<PromptTemplate>& builtInTemplates();

  // The built-ins, then the readable custom templates in stored order. An entry that cannot
  // be read is skipped here and written back unchanged by save and delete.
  static QList<PromptTemplate> loadTemplates(platform::Preferences* prefs);
  // Both throw TemplateFormatError, and write nothing, when the stored list is not a JSON
  // array: overwriting it would lose the templates in it.
  static void saveCustomTemplate(platform::Preferences* prefs, const PromptTemplate& tpl);
  static void deleteTemplate(platform::Preferences* prefs, const QString& id);

  static QStringList extractVariables(const QString& text);
  // One pass from left to right: a placeholder whose name has a value gets that value,
  // inserted as it is (a value holding "{x}" is never filled again); others stay.
  static QString fillTemplate(const QString& text, const TemplateValues& values);

  static QStringList getCategories(const QList<PromptTemplate>& templates);
  static QList<PromptTemplate> searchTemplates(const QList<PromptTemplate>& templates, const QString& query);

  static QStringList getFavoriteIds();
  static bool isFavorite(const QString& id);
  static bool hasFavorites();
  static void toggleFavorite(const QString& id);
  static QList<PromptTemplate> getFavorites(const QList<PromptTemplate>& templates);

  static QStringList getRecentIds();
  static bool hasRecent();
  static QList<PromptTemplate> getRecent(const QList<PromptTemplate>& templates);

  static void recordUsage(const QString& id);
  // Id to {"useCount", "lastUsed"}, in order of first use.
  static nlohmann::ordered_json getUsageStats();
  static int getUseCount(const QString& id);
  static QList<PromptTemplate> getSuggested(const QList<PromptTemplate>& templates);

  // The local time of a use; tests replace it.
  static void setClockForTesting(std::function<QDateTime()> clock);
  static QDateTime now();
};

// The ISO text of a local time as stored in the statistics, milliseconds always shown.
QString templateUsageTimestamp(const QDateTime& time);

}  // namespace corvelle::app
