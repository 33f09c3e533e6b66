#include "conversation/chat_column_layout.h"

#include <algorithm>
#include <cmath>

namespace corvelle::app {

double messageWidthRatio(double windowWidth) { return windowWidth >= 768 ? 0.98 : 0.94; }

double maxMessageWidth(const MessageWidthInputs& in) {
  if (in.shellActive) return 920;
  if (in.desktopLayout) return (in.windowWidth - (in.sidebarCollapsed ? 6 : 306)) * 0.9;
  return in.windowWidth * (in.windowWidth >= 768 ? 0.96 : 0.91);
}

int messageWidth(const MessageWidthInputs& in) {
  const double width = std::min(maxMessageWidth(in), in.listWidth * (messageWidthRatio(in.windowWidth) + 0.06));
  return std::max(0, static_cast<int>(std::floor(width)));
}

bool isAtBottom(double distanceFromNewest) { return distanceFromNewest <= kAtBottomSlack; }

bool needsDateHeader(qint64 olderMs, qint64 newerMs) { return newerMs - olderMs > kDateHeaderGapMs; }

bool sameGroup(const QString& olderAuthor, qint64 olderMs, const QString& newerAuthor, qint64 newerMs) {
  return olderAuthor == newerAuthor && newerMs - olderMs < kGroupGapMs;
}

QString templateDraftPreview(const QString& draft) {
  if (draft.size() <= kDraftPreviewLength) return draft;
  int cut = kDraftPreviewLength;
  if (draft.at(cut - 1).isHighSurrogate()) --cut;
  return draft.left(cut) + QStringLiteral("...");
}

}  // namespace corvelle::app
