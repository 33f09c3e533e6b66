#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

struct OllamaModelVariant {
  QString tag;
  QString size;
  std::optional<QString> description;
  bool recommended = false;
};

// One entry of the built-in catalogue of the "Add Model" sheet.
struct OllamaCatalogModel {
  QString name;
  QString displayName;
  QString description;
  QStringList capabilities;
  QList<OllamaModelVariant> variants;

  QString defaultSize() const;
  bool matchesSearch(const QString& query) const;
  QString fullName(const OllamaModelVariant& variant) const { return name + QLatin1Char(':') + variant.tag; }
  // The variant a tap on the card selects: the first recommended one, else the first.
  std::optional<OllamaModelVariant> defaultVariant() const;
};

const QList<OllamaCatalogModel>& ollamaModelCatalogue();

// The entries shown for a search text (all of them for an empty one), in catalogue order.
QList<OllamaCatalogModel> catalogueMatches(const QString& searchText);
// Whether the custom pull tile is shown: a text with ":" or one no entry matches.
bool showsCustomPull(const QString& searchText);
// Installed when some installed name (":latest" removed) begins with the model's name.
bool isCatalogueModelInstalled(const OllamaCatalogModel& model, const QStringList& installedNames);
QString withoutLatest(const QString& name);

// The status line of one pull progress line and its fraction (none: indeterminate).
struct PullStatus {
  QString text;
  std::optional<double> fraction;
};
PullStatus pullStatus(const QString& status, qint64 completed, qint64 total);

// The public model library the custom pull checks a name against: the preference
// "ollama_registry_base_url", else the public library's address.
QString ollamaRegistryBaseUrl();

enum class RegistryCheck { Found, RateLimited, NotFound, Failed };
QCoro::Task<RegistryCheck> checkOllamaRegistry(QString name);

// After a pull: lists the server's models and makes the pulled one (":latest" added when
// it has no tag) the current model. False when the listing fails or lacks it; the current
// model is then cleared and sending disabled.
QCoro::Task<bool> completeOllamaPull(QString pulledName);

// The "Enter Model Name" choice for an OpenAI-compatible server: the trimmed id becomes the
// current model. Returns false for a blank entry.
bool applyCompatModelSelection(const QString& text);

}  // namespace corvelle::app
