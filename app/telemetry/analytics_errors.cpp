/*
 * Sorts error reports into fatal and non-fatal ones and reduces error texts to short, stable keys
 * for analytics. The two verdict functions share the small text and stack tests between them; one
 * serves framework errors and gives a reason, the other serves platform errors with a shorter list
 * and none. Matching works on substrings of the error text, so the rules depend on the exact
 * wording. No state is kept between calls.
 */
#include "telemetry/analytics_errors.h"

#include "telemetry/analytics_events.h"

#include <QRegularExpression>
#include <QStringList>

namespace corvelle::app::analytics_errors {

namespace {

// How this toolkit and its clients name the types the rules look for.
const QString kLayoutOverflow = QStringLiteral("overflowed");
const QString kBoxLayoutName = QStringLiteral("QBoxLayout");
const QString kHttpClientErrorName = QStringLiteral("HttpClientError");
const QString kXmlParserErrorName = QStringLiteral("XmlParserError");
const QString kMcpClientErrorName = QStringLiteral("McpError");
// This one is a message text, not a type name, so a change in its wording stops the match.
const QString kStreamClosedText = QStringLiteral("Cannot add new events after calling close");
const QString kPlatformChannelErrorName = QStringLiteral("PlatformException");
const QString kFileSystemErrorName = QStringLiteral("FileSystemException");
const QString kTapHighlightName = QStringLiteral("InkResponse");
const QString kSliverAdaptorName = QStringLiteral("SliverMultiBoxAdaptor");
const QString kMarkdownBuilderName = QStringLiteral("MarkdownBuilder");
const QString kEditableTextName = QStringLiteral("EditableTextState");

// Decided by kind where the kind is known. A format error counts only when its text speaks of a
// link-local address or a scope id, so other parse failures stay out.
bool isNetwork(const ErrorReport& r) {
  using K = ErrorReport::Kind;
  if (r.kind == K::Socket || r.kind == K::Tls || r.kind == K::Http) return true;
  if (r.text.startsWith(kHttpClientErrorName)) return true;
  return r.kind == K::Format &&
         (r.text.contains(QStringLiteral("link-local")) || r.text.contains(QStringLiteral("Scope id")));
}

bool isBenignChannelCode(const ErrorReport& r) {
  static const QStringList codes = {QStringLiteral("already_active"), QStringLiteral("cancelled"),
                                    QStringLiteral("user_canceled"), QStringLiteral("NOT_INITIALIZED")};
  // Codes are compared whole and with case: "cancelled" matches, "Cancelled" does not.
  return r.kind == ErrorReport::Kind::PlatformChannel && codes.contains(r.code);
}

// False without a stack, so an error that can only be recognised by its stack then stays fatal.
bool stackNames(const std::optional<QString>& stack, const QString& name) { return stack && stack->contains(name); }

ErrorVerdict nonFatal(const char* reason) { return ErrorVerdict{false, QString::fromUtf8(reason)}; }

}  // namespace

// Joins the status, class names and service code with "|". "HttpException: [auth/too-many] status
// 429" gives "HttpException|auth/too-many|429" without a status code and
// "429|HttpException|auth/too-many" with 429 passed in. Variable parts such as paths are left out,
// so equal failures share a key.
QString errorReasonFingerprint(const QString& errorText, std::optional<int> statusCode) {
  // At least three characters must come before the ending: "SocketException" matches,
  // "IOException" does not.
  static const QRegularExpression className(QStringLiteral("\\b([A-Z][A-Za-z0-9_]{2,40}(?:Exception|Error))\\b"));
  static const QRegularExpression serviceCode(QStringLiteral("\\[([a-z0-9_]+/[a-z0-9_-]+)\\]"));
  static const QRegularExpression httpStatus(QStringLiteral("\\b([45]\\d{2})\\b"));

  QStringList parts;
  // Zero and negative codes count as no status, and the text is then searched for one.
  const bool hasStatus = statusCode && *statusCode > 0;
  if (hasStatus) parts.append(QString::number(*statusCode));

  auto it = className.globalMatch(errorText);
  // The limit of three includes a status already added, so a known status leaves room for two
  // class names. The service code and a status found in the text are added beyond the limit.
  while (parts.size() < 3 && it.hasNext()) {
    const QString name = it.next().captured(1);
    if (!parts.contains(name)) parts.append(name);
  }
  if (auto m = serviceCode.match(errorText); m.hasMatch()) parts.append(m.captured(1));
  if (!hasStatus) {
    // Takes the first standalone number from 400 to 599 in the text.
    if (auto m = httpStatus.match(errorText); m.hasMatch() && !parts.contains(m.captured(1)))
      parts.append(m.captured(1));
  }

  if (parts.isEmpty()) {
    // Read from top to bottom and the first hit wins, so the order matters: a text with both
    // "handshake" and "certificate" gives "handshake_failed". Phrases must be lower case, as they
    // are compared with the lowered text. Different wordings may share a cause, as "timed out" and
    // "timeout" do.
    static const std::pair<const char*, const char*> causes[] = {
        {"prepayment credits", "prepay_credits_depleted"},
        {"unable to resolve host", "unable_to_resolve_host"},
        {"no address associated", "no_address_associated"},
        {"failed host lookup", "failed_host_lookup"},
        {"failed to connect", "failed_to_connect"},
        {"network is unreachable", "network_unreachable"},
        {"software caused connection abort", "connection_abort"},
        {"connection reset", "connection_reset"},
        {"connection refused", "connection_refused"},
        {"connection closed", "connection_closed"},
        {"broken pipe", "broken_pipe"},
        {"handshake", "handshake_failed"},
        {"certificate", "certificate_invalid"},
        {"timed out", "timed_out"},
        {"timeout", "timed_out"},
        {"cancelled", "cancelled"},
        {"canceled", "cancelled"},
    };
    const QString lower = errorText.toLower();
    for (const auto& [phrase, cause] : causes) {
      if (lower.contains(QLatin1String(phrase))) return QString::fromLatin1(cause);
    }
    return QStringLiteral("none");
  }
  const QString joined = parts.join(QLatin1Char('|'));
  // The cut counts characters, so the last part may be incomplete.
  return joined.size() > 100 ? joined.left(100) : joined;
}

// Missing and empty values are left out rather than sent as blanks. Only the stack is shortened,
// to 1024.
QList<QPair<QString, QString>> errorDiagnosticKeys(const std::optional<QString>& context, const QString& library,
                                                   const std::optional<QString>& stack) {
  QList<QPair<QString, QString>> keys;
  if (!library.isEmpty()) keys.append({QStringLiteral("err_library"), library});
  if (context && !context->isEmpty()) keys.append({QStringLiteral("err_context"), *context});
  if (stack && !stack->isEmpty()) keys.append({QStringLiteral("err_stack_head"), analytics_events::cut(*stack, 1024)});
  return keys;
}

bool isSvgColorParseError(const QString& text) {
  return text.contains(QStringLiteral("Invalid radix-16 number")) ||
         text.contains(QStringLiteral("invalid hex colour"), Qt::CaseInsensitive);
}
bool isEventChannelTeardownError(const QString& text) {
  return text.contains(QStringLiteral("No active stream to cancel"));
}
bool isRemoteImageLoadError(const QString& text) {
  return text.contains(QStringLiteral("HTTP request failed, statusCode:"));
}
bool isMcpTransportError(const QString& text) {
  return text.contains(kMcpClientErrorName) || text.contains(kStreamClosedText);
}
bool isNoSpaceLeftError(const QString& text) {
  // The closing word boundary accepts "errno = 28" and "errno=28" but not "errno = 280".
  static const QRegularExpression errno28(QStringLiteral("errno\\s*=\\s*28\\b"),
                                          QRegularExpression::CaseInsensitiveOption);
  // Both the type name and the cause are needed, so another error that merely mentions a full disk
  // does not match.
  return text.contains(kFileSystemErrorName) &&
         (text.contains(QStringLiteral("No space left on device")) || errno28.match(text).hasMatch());
}
bool isPermissionDeniedError(const QString& text) {
  // Only the suffix ignores case: "CAMERA_DENIED" and "camera_denied" both match once the
  // exception's name is present.
  return text.contains(kPlatformChannelErrorName) && text.toLower().contains(QStringLiteral("_denied"));
}
bool isMalformedUtf16Error(const QString& text) { return text.contains(QStringLiteral("not well-formed UTF-16")); }

namespace {
bool isNullCheck(const QString& text) {
  return text.contains(QStringLiteral("Null check operator used on a null value"));
}
}  // namespace

// The null check message is the same wherever it happens, so the stack has to show which widget it
// came from. The two tests below work the same way.
bool isSliverNullCheckError(const QString& text, const std::optional<QString>& stack) {
  return isNullCheck(text) && stackNames(stack, kSliverAdaptorName);
}
bool isEditableTextNullError(const QString& text, const std::optional<QString>& stack) {
  return isNullCheck(text) && stackNames(stack, kEditableTextName);
}
bool isMarkdownBuilderNullCheckError(const QString& text, const std::optional<QString>& stack) {
  return isNullCheck(text) && stackNames(stack, kMarkdownBuilderName);
}

// The first matching rule gives the reason, so the order decides how an error is labelled: a
// socket error that also mentions "McpError" is reported as a network error. An error that no rule
// knows is fatal, with an empty reason.
ErrorVerdict frameworkErrorVerdict(const ErrorReport& r) {
  using K = ErrorReport::Kind;
  const QString& t = r.text;
  if (t.contains(kLayoutOverflow) || t.contains(kBoxLayoutName)) return nonFatal("Layout overflow (non-fatal)");
  if (isNetwork(r)) return nonFatal("Network error (non-fatal)");
  if (r.kind == K::Timeout) return nonFatal("Timeout (non-fatal)");
  if (isBenignChannelCode(r)) return nonFatal("Benign platform channel exception (non-fatal)");
  if (t.contains(kXmlParserErrorName) || isSvgColorParseError(t))
    return nonFatal("SVG/XML parse error in preview (non-fatal)");
  if (isEventChannelTeardownError(t)) return nonFatal("Event channel teardown race (non-fatal)");
  if (isMcpTransportError(t)) return nonFatal("MCP server unreachable or misbehaving (non-fatal)");
  if (isRemoteImageLoadError(t)) return nonFatal("Remote image failed to load (non-fatal)");
  if (r.kind == K::Range && stackNames(r.stack, kTapHighlightName))
    return nonFatal("Tap highlight deactivation race (non-fatal)");
  if (isSliverNullCheckError(t, r.stack)) return nonFatal("Sliver null check during scroll (non-fatal)");
  if (isMarkdownBuilderNullCheckError(t, r.stack))
    return nonFatal("Markdown builder null check on malformed markdown (non-fatal)");
  if (isMalformedUtf16Error(t)) return nonFatal("Malformed UTF-16 in text layer (non-fatal)");
  if (isPermissionDeniedError(t)) return nonFatal("Permission denied (non-fatal)");
  if (isNoSpaceLeftError(t)) return nonFatal("Disk full / no space left (non-fatal)");
  if (isEditableTextNullError(t, r.stack)) return nonFatal("Editable text context menu race (non-fatal)");
  return ErrorVerdict{true, {}};
}

// Shorter than the framework's list: layout overflow, general XML parse errors, tap highlight,
// markdown, UTF-16 and editable text errors stay fatal here unless another rule matches. A new
// rule above does not apply here until it is added to this list too.
ErrorVerdict platformErrorVerdict(const ErrorReport& r) {
  const QString& t = r.text;
  const bool benign = isNetwork(r) || r.kind == ErrorReport::Kind::Timeout || isBenignChannelCode(r) ||
                      isPermissionDeniedError(t) || isSliverNullCheckError(t, r.stack) || isNoSpaceLeftError(t) ||
                      isMcpTransportError(t) || isRemoteImageLoadError(t) || isEventChannelTeardownError(t) ||
                      isSvgColorParseError(t);
  return ErrorVerdict{!benign, {}};
}

}  // namespace corvelle::app::analytics_errors
