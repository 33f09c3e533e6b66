#pragma once

#include "conversation/attachment_context.h"
#include "conversation/ui/chat_column_theme.h"

#include <QWidget>

#include <functional>
#include <memory>

class QHBoxLayout;
class QLabel;

namespace corvelle::app {

// The chips of the pending attachments above the composer; no space when none are pending.
class AttachmentContextBar : public QWidget {
  Q_OBJECT
 public:
  explicit AttachmentContextBar(QWidget* parent = nullptr);
  void setManager(std::shared_ptr<AttachmentContextManager> manager);
  void setTheme(const ChatColumnTheme& theme);
  std::function<void()> onChanged;
  void rebuild();

 private:
  void showDetails(const ChatAttachment& attachment);
  void confirmClear();

  std::shared_ptr<AttachmentContextManager> _manager;
  ChatColumnTheme _theme;
  QLabel* _header;
  QWidget* _chips;
  QHBoxLayout* _chipRow;
  QStringList _shownIds;
};

QColor attachmentTypeColor(AttachmentType type);

}  // namespace corvelle::app
