#pragma once

#include "conversation/composer_dictation.h"
#include "conversation/ui/chat_column_theme.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

// What the chat column hands the composer on every rebuild.
struct ComposerInputs {
  std::function<void(const QString&)> onSend;
  std::function<void()> onStop;
  std::function<void()> onAttach;
  bool isIdle = true;
  bool thinkingEnabled = true;
  std::function<void()> onToggleThinking;
  bool showThinkToggle = false;
  std::function<void(const QString&)> onTextChanged;
  enum class AttachIcon { Plus, AddPhoto, Headphones } attachIcon = AttachIcon::Plus;
  bool desktopLayout = false;
  bool shellActive = false;
  QString placeholder;
  bool showLocalSettings = false;
  std::function<void()> onOpenLocalSettings;
  SpeechRecognizer* speech = nullptr;     // none: no microphone
  std::function<void()> onOpenTemplates;  // none: no templates button
  // Sees each key press first (Tab included); true when it used the key.
  std::function<bool(QKeyEvent*)> onKey;
};

class MessageInputArea;

// What the skills area shows above the composer's rows.
class ComposerChipSlot : public QWidget {
 public:
  using QWidget::QWidget;
  // While the composer takes no send, the chip neither launches nor closes.
  virtual void setLaunchDisabled(bool disabled) = 0;
  // Escape in the field: closes what is on show; false when nothing was.
  virtual bool dismissShown() = 0;
};

// The skill suggester's hooks into every composer, set by start-up (the skills area sits
// above this one). Unset: no suggestions.
struct ComposerSkillHooks {
  // Whether suggestions are on.
  std::function<bool()> enabled;
  // The field's text once it has rested for the debounce.
  std::function<void(const QString& text)> textSettled;
  // The clipboard's plain text when the field gains focus (never empty).
  std::function<void(const QString& text)> clipboardOnFocus;
  // The chip above the rows, made with the composer's first inputs.
  std::function<ComposerChipSlot*(MessageInputArea* composer)> makeChip;
};
ComposerSkillHooks& composerSkillHooks();

// The field grows from one to six lines and passes Enter to the composer first.
class ComposerTextEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ComposerTextEdit(QWidget* parent = nullptr);
  std::function<bool(QKeyEvent*)> keyHandler;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// The composer: the attach button and the field, the tools row, and the send button that
// turns into a stop button while a reply runs.
class MessageInputArea : public QWidget {
  Q_OBJECT
 public:
  // Styled in `theme` from the start.
  explicit MessageInputArea(QWidget* parent = nullptr, const ChatColumnTheme& theme = {});

  void setInputs(ComposerInputs inputs);
  void setTheme(const ChatColumnTheme& theme);
  const ComposerInputs& inputs() const { return _inputs; }

  QString text() const;
  void setText(const QString& text);
  // Puts the keyboard focus into the text field.
  void focusField();
  bool sendable() const;
  // The one path by which typed text leaves the composer.
  void sendCurrent();
  ComposerDictation& dictation() { return _dictation; }
  // The templates button points up while its picker is shown.
  void setTemplatesOpen(bool open);
  // Each edit restarts this wait before the skill suggester reads the text.
  static constexpr int kSuggestDebounceMs = 300;
  ComposerChipSlot* skillChip() const { return _chip; }

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool handleKey(QKeyEvent* event);
  void onEdited();
  void updateControls();
  void applyStyle();

  ComposerInputs _inputs;
  ChatColumnTheme _theme;
  ComposerDictation _dictation;
  QWidget* _panel;
  ComposerTextEdit* _field;
  QToolButton* _attach;
  QToolButton* _templates;
  bool _templatesOpen = false;
  QToolButton* _localSettings;
  QToolButton* _think;
  QToolButton* _mic;
  QToolButton* _polish;
  std::optional<QColor> _polishIconColor;  // the colour its icon was drawn in
  QToolButton* _send;
  QTimer _memoSilence;
  QTimer _suggestDebounce;
  QVBoxLayout* _column;
  ComposerChipSlot* _chip = nullptr;
};

}  // namespace corvelle::app
