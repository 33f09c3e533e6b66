#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace corvelle::test {

// One catalogue message read independently of the build's generator: literal pieces,
// placeholders and selects, in order.
struct MessagePart {
  enum Kind { Text, Placeholder, Select } kind = Text;
  QString text;                                    // Text: the literal; Placeholder/Select: the name
  std::vector<std::pair<QString, QString>> cases;  // Select: case name and its literal
};

struct ParsedMessage {
  std::vector<MessagePart> parts;
  QString error;  // empty when the message parsed
};

ParsedMessage parseMessage(const QString& message);

// The text the message gives for these placeholder values (a select's value picks its case
// by the catalogue's select rule).
QString renderMessage(const ParsedMessage& message, const QMap<QString, QString>& values);

// The placeholder names of a message, sorted.
QStringList placeholderNames(const ParsedMessage& message);

// What is wrong with a language's catalogue file measured against the English one: missing,
// unknown or reordered keys, empty texts, placeholders that differ, select cases that English
// does not have, a select without "other", a wrong "@@locale". Empty when it is sound.
QStringList catalogueProblems(const nlohmann::ordered_json& english, const nlohmann::ordered_json& language,
                              const QString& code);

std::optional<nlohmann::ordered_json> readCatalogue(const QString& path);

}  // namespace corvelle::test
