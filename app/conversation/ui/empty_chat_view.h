#pragma once

#include "conversation/ui/chat_column_theme.h"

#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace corvelle::app {

// Shown in place of the message list while the chat has no messages: the model-loading
// notice, or the logo with the two-step suggestion picker once a model is selected.
class EmptyChatView : public QWidget {
  Q_OBJECT
 public:
  explicit EmptyChatView(QWidget* parent = nullptr);
  void setTheme(const ChatColumnTheme& theme);
  // Rebuilds from the session state.
  void refresh();
  // A prompt was tapped: send it as the chat's first message.
  std::function<void(const QString& prompt)> onPrompt;
  std::function<void()> rebuildScreen;

  // Builds the panel that stands under the content of each newly shown empty chat; the main
  // screen sets it, as the features the panel opens live above this area.
  static void setDiscoveryBannerFactory(std::function<QWidget*(QWidget* parent)> factory);
  QWidget* discoveryBanner() const { return _banner; }

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void clearContent();
  void renewBanner();
  ChatColumnTheme _theme;
  QVBoxLayout* _content;
  QString _shown;  // what the content was built for
  QVBoxLayout* _bannerSlot;
  QWidget* _banner = nullptr;
};

}  // namespace corvelle::app
