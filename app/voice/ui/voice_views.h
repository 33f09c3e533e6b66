#pragma once

// The views of the call page. They hold no call logic: they draw what the page passes in and
// report taps through callbacks.

#include "characters/character_card.h"
#include "voice/voice_call_loop.h"

#include <QColor>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineF>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

// What the state ring draws for one state at clock value t (0..1) in a square of `size`.
struct VoiceRingCircle {
  double radius = 0;
  double alpha = 1;
  bool operator==(const VoiceRingCircle&) const = default;
};
struct VoiceRingGeometry {
  QPointF centre;
  double radius = 0;
  double strokeWidth = 2;
  QList<QLineF> strokes;           // listening: radial strokes
  QList<VoiceRingCircle> circles;  // idle: one faint circle; speaking: two expanding ones
  std::optional<double> arcStart;  // thinking: radians
  double arcSpan = 0;
  double arcAlpha = 1;
};
VoiceRingGeometry voiceRingGeometry(VoiceCallState state, double size, double t, double level);

// Drawn glyphs of the call page.
enum class VoiceGlyph {
  microphone,
  equaliser,
  dots,
  speaker,
  lines,
  hangUp,
  hand,
  sparkles,
  stop,
  replay,
  close,
  settings,
  check,
  call
};
QPixmap voiceGlyph(VoiceGlyph glyph, const QColor& color, int size, qreal dpr = 1.0);

// A ring animated by its own 1.6 s clock around a centred inner view.
class VoiceStateRing : public QWidget {
  Q_OBJECT
 public:
  explicit VoiceStateRing(int size, QWidget* inner, QWidget* parent = nullptr);
  void set(VoiceCallState state, const QColor& color, double level);
  double t() const;
  // Tests and screenshots hold the clock still.
  void freezeAt(std::optional<double> t) {
    _frozen = t;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  static constexpr int kOverhang = 24;
  int _size;
  VoiceCallState _state = VoiceCallState::idle;
  QColor _color;
  double _level = 0;
  QTimer _tick;
  QElapsedTimer _clock;
  std::optional<double> _frozen;
};

// The character's avatar (or the fallback view) inside the state ring.
class VoiceAvatarStage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAvatarDiameter = 126;
  static constexpr int kRingSize = 170;
  VoiceAvatarStage(const std::optional<CharacterCard>& character, QWidget* fallback, QWidget* parent = nullptr);
  void set(VoiceCallState state, const QColor& accent, double level);
  VoiceStateRing* ring() const { return _ring; }
  // The letter shown without an image: the name's first, upper case, or "?".
  static QString initialFor(const QString& name);

 private:
  VoiceStateRing* _ring = nullptr;
  QWidget* _avatar = nullptr;
};

// The state label: icon and text in the state's colour; a change fades the new one in.
class VoiceStateIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit VoiceStateIndicator(QWidget* parent = nullptr);
  void setState(VoiceIndicatorState state);
  VoiceIndicatorState state() const { return _state; }
  QString text() const;
  static QColor colorFor(VoiceIndicatorState state, const QColor& onSurface);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  VoiceIndicatorState _state = VoiceIndicatorState::idle;
  QLabel* _icon = nullptr;
  QLabel* _label = nullptr;
};

// The reply's caption; a character call sets its stage directions in italics.
class VoiceCaptionPane : public QWidget {
  Q_OBJECT
 public:
  explicit VoiceCaptionPane(QWidget* parent = nullptr);
  void setCaption(const QString& caption, bool characterCall);
  QString html() const;

 private:
  QLabel* _text = nullptr;
};

// Transcript, microphone and end buttons.
class VoiceControlBar : public QWidget {
  Q_OBJECT
 public:
  VoiceControlBar(std::function<void()> onMic, std::function<void()> onEnd, std::function<void()> onTranscript,
                  QWidget* parent = nullptr);
  void set(VoiceCallState state, const QColor& accent);
  QToolButton* micButton() const { return _mic; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  VoiceCallState _state = VoiceCallState::idle;
  QColor _accent;
  QToolButton* _transcript = nullptr;
  QToolButton* _mic = nullptr;
  QToolButton* _end = nullptr;
};

// The call's transcript: "You" or the speaker over each line; right-click or the menu key copies.
class VoiceTranscriptSheet : public QWidget {
  Q_OBJECT
 public:
  VoiceTranscriptSheet(const QList<VoiceTranscriptTurn>& turns, const QColor& accent, const QString& speaker,
                       QWidget* parent = nullptr);
};

// The conversation modes, the current one checked, and the spoken command tips.
class VoiceModeSelector : public QWidget {
  Q_OBJECT
 public:
  explicit VoiceModeSelector(std::function<void()> onModeChanged, QWidget* parent = nullptr);
  std::function<void()> onClose;

 private:
  std::function<void()> _onModeChanged;
};

// The first-use dialog of voice calls.
class VoiceOnboardingDialog : public QDialog {
  Q_OBJECT
 public:
  explicit VoiceOnboardingDialog(QWidget* parent = nullptr);
  static bool shouldShow();
  static void markShown();
  static void markDismissed();
};

QString voiceModeText(VoiceConversationMode mode);
QString voiceModeHint(VoiceConversationMode mode);
// The localised notice line of a call.
QString voiceNoticeText(VoiceCallNotice notice, const QString& detail);

}  // namespace corvelle::app
