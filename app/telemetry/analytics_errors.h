#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace corvelle::app::analytics_errors {

// A short, stable text naming an error for analytics: the status code, up to three error
// class names found in the text, a bracketed service code, a 4xx/5xx number; else a cause
// word from a phrase table; else "none". At most 100 characters.
QString errorReasonFingerprint(const QString& errorText, std::optional<int> statusCode = std::nullopt);

// The crash-report keys for one error, in order: "err_library", "err_context",
// "err_stack_head" (the first 1024 characters), each only when not empty.
QList<QPair<QString, QString>> errorDiagnosticKeys(const std::optional<QString>& context, const QString& library,
                                                   const std::optional<QString>& stack);

// One error as the two error hooks see it.
struct ErrorReport {
  enum class Kind { Other, Socket, Tls, Http, Format, Timeout, PlatformChannel, Range, NullCheck };
  Kind kind = Kind::Other;
  QString text;  // the error rendered as text
  QString code;  // the code of a platform-channel error
  std::optional<QString> stack;
  QString library;
  std::optional<QString> context;
};

struct ErrorVerdict {
  bool fatal = true;
  QString reason;  // the fixed reason of a known harmless error; empty when fatal
};

// Filters over the error text (and the stack where named).
bool isSvgColorParseError(const QString& text);
bool isEventChannelTeardownError(const QString& text);
bool isRemoteImageLoadError(const QString& text);
bool isMcpTransportError(const QString& text);
bool isNoSpaceLeftError(const QString& text);
bool isPermissionDeniedError(const QString& text);
bool isMalformedUtf16Error(const QString& text);
bool isSliverNullCheckError(const QString& text, const std::optional<QString>& stack);
bool isEditableTextNullError(const QString& text, const std::optional<QString>& stack);
bool isMarkdownBuilderNullCheckError(const QString& text, const std::optional<QString>& stack);

// The verdict of the view error hook: the first matching rule of its table, else fatal.
ErrorVerdict frameworkErrorVerdict(const ErrorReport& report);
// The verdict of the uncaught-error hook: non-fatal (with no reason) when benign.
ErrorVerdict platformErrorVerdict(const ErrorReport& report);

}  // namespace corvelle::app::analytics_errors
