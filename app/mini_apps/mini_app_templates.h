#pragma once

// Eight ready pages for app_create, so a model can build a common app by naming its shape.
// Four keep records through the bridge's "add", "list", "remove" (and "update") actions; four
// keep nothing. Every value from the model reaches the page cleaned: markup text escaped,
// script strings reduced to plain characters, formulas reduced to numbers, operators and the
// page's own inputs.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvelle::app {

struct MiniAppCalcInput {
  QString key;
  QString label;
  QString value;
};

struct MiniAppTemplateArgs {
  QString field;
  QString formula;
  QString fromUnit;
  QList<MiniAppCalcInput> inputs;
  QStringList options;
  double factor = 1;
  QString placeholder;
  QString resultLabel;
  std::optional<QDateTime> target;
  QString toUnit;
  QString totalLabel;
  QString unit;
};

class MiniAppTemplates {
 public:
  static const QStringList& names();
  static bool keepsData(const QString& name);
  static std::optional<QString> defaultFieldFor(const QString& name);
  static nlohmann::ordered_json actionsFor(const QString& name);
  // The body markup of one of the eight; the texts on it come from the catalogue's current language.
  static QString render(const QString& name, const MiniAppTemplateArgs& args);

  static std::optional<QDateTime> parseTargetDate(const QString& text);
  static std::optional<QDateTime> resolveTarget(int day, int month, std::optional<int> year,
                                                const QDateTime& now = QDateTime::currentDateTime());

  // Text for markup and attribute values, every special character escaped.
  static QString attr(const QString& text);
  // A script string literal holding only letters, digits, blank, "_" and "-".
  static QString js(const QString& text);
  // The formula over the cleaned input keys as script, each key read through the page's lookup.
  static QString formula(const QString& text, const QStringList& keys);
  static QString number(double value);
};

}  // namespace corvelle::app
