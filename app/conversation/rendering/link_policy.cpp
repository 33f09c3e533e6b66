/*
 * Sorts a link target into open, ask or refuse by its scheme, after a strict parse of the trimmed
 * text.
 */
#include "conversation/rendering/link_policy.h"

namespace corvelle::app {

LinkAction linkActionFor(const QString& target, QUrl* parsed) {
  const QString trimmed = target.trimmed();
  if (trimmed.isEmpty()) return LinkAction::Invalid;
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return LinkAction::Invalid;
  // Filled in before the scheme is judged, so a caller can receive a URL together with Invalid.
  if (parsed) *parsed = url;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
    return url.host().isEmpty() ? LinkAction::Invalid : LinkAction::Open;
  if (scheme == QLatin1String("mailto")) return url.path().isEmpty() ? LinkAction::Invalid : LinkAction::Open;
  return LinkAction::Ask;
}

}  // namespace corvelle::app
