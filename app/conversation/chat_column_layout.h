#pragma once

#include <QString>
#include <QtGlobal>

namespace corvelle::app {

// The column's width limit while the desktop shell is active.
inline constexpr int kChatColumnMaxWidth = 960;
// Within this distance of the newest message the list counts as at the bottom.
inline constexpr double kAtBottomSlack = 100.0;
// Messages further apart than this get a date header between them.
inline constexpr qint64 kDateHeaderGapMs = 900000;
// Messages of one author closer than this form a group.
inline constexpr qint64 kGroupGapMs = 60000;
// A template draft longer than this shows only its start.
inline constexpr int kDraftPreviewLength = 150;

struct MessageWidthInputs {
  double windowWidth = 0;
  double listWidth = 0;
  bool shellActive = false;
  bool desktopLayout = false;
  bool sidebarCollapsed = false;
};

double messageWidthRatio(double windowWidth);
double maxMessageWidth(const MessageWidthInputs& in);
// min(maximum width, list width × (ratio + 0.06)), rounded down.
int messageWidth(const MessageWidthInputs& in);

// `distanceFromNewest` is how far the view is scrolled away from the newest message.
bool isAtBottom(double distanceFromNewest);

bool needsDateHeader(qint64 olderMs, qint64 newerMs);
bool sameGroup(const QString& olderAuthor, qint64 olderMs, const QString& newerAuthor, qint64 newerMs);

// The template draft as the draft bar shows it.
QString templateDraftPreview(const QString& draft);

}  // namespace corvelle::app
