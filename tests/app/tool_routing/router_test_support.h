/*
 * Lets the router tests build string lists from UTF-8 literals and print Qt texts readably;
 * GoogleTest looks up PrintTo by argument type when a comparison fails, so no test calls it
 * directly.
 */
#pragma once

#include <QStringList>

#include <initializer_list>
#include <ostream>

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& texts, std::ostream* os) {
  *os << '[' << texts.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace corvelle::app::router_test {

inline QStringList list(std::initializer_list<const char*> names) {
  QStringList out;
  for (const char* n : names) out.append(QString::fromUtf8(n));
  return out;
}

}  // namespace corvelle::app::router_test
