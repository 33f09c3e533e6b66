#pragma once

#include "local_inference/runtimes/inference_runtime.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// A GBNF grammar (llama.cpp's format) that admits only well-formed agent replies: an
// optional one-line thought, then one call of an offered tool whose JSON object keys come
// from the tool's signature, or a "Done:" ending.
class ReactGrammar {
 public:
  // Tool name to signature, in order; the rules joined by line feeds, none after the last.
  static QString build(const QList<QPair<QString, QString>>& signatures);
  // The argument names of an example call, in order; none when they cannot be read.
  static std::optional<QStringList> argKeysFromSignature(const std::optional<QString>& signature);
  // The text as a GBNF string literal.
  static QString literal(const QString& text);
};

// The alternative when no grammar can be used: one re-prompt that asks for the format.
class StructuredOutputCoercer {
 public:
  // The constraint mode of the registered runtime; none for an unknown or empty id.
  static ConstraintMode constraintModeFor(const QString& runtimeId);
  static QString buildCoercionPrompt(const QString& renderedConversation, const QStringList& tools);
};

}  // namespace corvelle::app
