#include "unreadable_store.h"

#include "preferences.h"

#include <QDebug>

#include <nlohmann/json.hpp>

namespace corvelle::platform {

QString keepUnreadableAside(const QString& key, const QString& text, const QString& component) {
  auto& prefs = Preferences::instance();
  const QString base = key + QStringLiteral("_unreadable");
  QString aside = base;
  for (int i = 2;; ++i) {
    const auto held = prefs.getString(aside);
    if (!held && !prefs.containsKey(aside)) break;
    if (held && *held == text) return aside;  // kept already by an earlier start
    aside = base + QStringLiteral("_%1").arg(i);
  }
  if (prefs.setString(aside, text)) {
    qWarning().noquote() << component + QStringLiteral(": could not read") << key << "- kept it as" << aside;
    return aside;
  }
  qWarning().noquote() << component + QStringLiteral(": could not read") << key << "and could not keep a copy";
  return {};
}

QString storedText(const QString& key) {
  const auto& prefs = Preferences::instance();
  if (const auto text = prefs.getString(key)) return *text;
  const auto value = prefs.getJson(key);
  return value && !value->is_null() ? QString::fromStdString(value->dump()) : QString();
}

}  // namespace corvelle::platform
