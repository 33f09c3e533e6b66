#include "voice/ui/screen_voice.h"

#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "l10n/localization.h"
#include "notes/ui/transcription_model_sheet.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "voice/ui/voice_views.h"
#include "voice/voice_call_ports.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"
#include "widgets/voice_waveform.h"

#include <QDateTime>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

VoiceCallPageHooks& voiceCallPageHooks() {
  static VoiceCallPageHooks hooks;
  return hooks;
}

namespace {

QToolButton* barButton(const QString& name, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setAutoRaise(true);
  button->setFixedSize(40, 40);
  button->setIconSize(QSize(20, 20));
  button->setFocusPolicy(Qt::StrongFocus);
  return button;
}

QString clockText(qint64 seconds) {
  seconds = std::max<qint64>(0, seconds);
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

ScreenVoice::ScreenVoice(std::unique_ptr<AppVoiceCall> parts, std::function<void()> refresh, QWidget* parent)
    : QWidget(parent), _parts(std::move(parts)), _refresh(std::move(refresh)) {
  _loop = std::make_unique<VoiceCallLoop>(_parts->ports);
  _chatId = _parts->ports.chatId;
  build();
}

ScreenVoice::ScreenVoice(VoiceCallPorts ports, std::function<void()> refresh, QWidget* parent)
    : QWidget(parent), _refresh(std::move(refresh)) {
  _chatId = ports.chatId;
  _loop = std::make_unique<VoiceCallLoop>(std::move(ports));
  build();
}

ScreenVoice::~ScreenVoice() { finish(); }

void ScreenVoice::open(QWidget* context, std::function<void()> refresh) {
  if (!context) return;
  const QColor accent = context->palette().color(QPalette::Highlight);
  SurfaceBuilder builder = [refresh, accent](QDialog*) -> QWidget* {
    return new ScreenVoice(appVoiceCall(accent), refresh);
  };
  platform::detach(Navigator::of(context).push(std::move(builder)), "voice call");
}

void ScreenVoice::build() {
  setObjectName(QStringLiteral("screenVoice"));
  // The page has its own close control; the frame adds no back button.
  setProperty("ownsBackControl", true);
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 8, 12, 0);
  column->setSpacing(10);

  auto* bar = new QHBoxLayout();
  _close = barButton(QStringLiteral("voiceClose"), this);
  connect(_close, &QToolButton::clicked, this, [this]() { leave(); });
  bar->addWidget(_close);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("voiceTitle"));
  _title->setAlignment(Qt::AlignCenter);
  _elapsed = new QLabel(clockText(0), this);
  _elapsed->setObjectName(QStringLiteral("voiceElapsed"));
  _elapsed->setAlignment(Qt::AlignCenter);
  QFont small = _elapsed->font();
  small.setPixelSize(12);
  _elapsed->setFont(small);
  titles->addWidget(_title);
  titles->addWidget(_elapsed);
  bar->addLayout(titles, 1);
  _mode = barButton(QStringLiteral("voiceModeButton"), this);
  connect(_mode, &QToolButton::clicked, this, [this]() { openModeSelector(); });
  _settings = barButton(QStringLiteral("voiceSettingsButton"), this);
  connect(_settings, &QToolButton::clicked, this, [this]() { openVoiceSettings(); });
  bar->addWidget(_mode);
  bar->addWidget(_settings);
  column->addLayout(bar);

  column->addSpacing(12);
  _stageSlot = new QWidget(this);
  auto* stageLayout = new QVBoxLayout(_stageSlot);
  stageLayout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(_stageSlot, 0, Qt::AlignHCenter);
  _indicator = new VoiceStateIndicator(this);
  column->addWidget(_indicator);
  _heard = new QLabel(this);
  _heard->setObjectName(QStringLiteral("voiceHeard"));
  _heard->setAlignment(Qt::AlignCenter);
  _heard->setWordWrap(true);
  column->addWidget(_heard);
  _captionScroll = new QScrollArea(this);
  _captionScroll->setObjectName(QStringLiteral("voiceCaptionScroll"));
  _captionScroll->setWidgetResizable(true);
  _captionScroll->setFrameShape(QFrame::NoFrame);
  _captionScroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  _captionScroll->viewport()->setAutoFillBackground(false);
  _caption = new VoiceCaptionPane(_captionScroll);
  _caption->setAutoFillBackground(false);
  _captionScroll->setWidget(_caption);
  column->addWidget(_captionScroll, 1);
  _error = new QLabel(this);
  _error->setObjectName(QStringLiteral("voiceError"));
  _error->setAlignment(Qt::AlignCenter);
  _error->setWordWrap(true);
  QFont errorFont = _error->font();
  errorFont.setPixelSize(12);
  _error->setFont(errorFont);
  column->addWidget(_error);
  _getModel = new QPushButton(this);
  _getModel->setObjectName(QStringLiteral("voiceGetSpeechModel"));
  connect(_getModel, &QPushButton::clicked, this, [this]() {
    if (openSpeechModels) return openSpeechModels();
    platform::detach(TranscriptionModelSheet::show(this), "speech models");
  });
  column->addWidget(_getModel, 0, Qt::AlignHCenter);
  _controls =
      new VoiceControlBar([this]() { _loop->tap(); }, [this]() { leave(); }, [this]() { openTranscript(); }, this);
  column->addWidget(_controls);

  _clockTimer.setInterval(1000);
  connect(&_clockTimer, &QTimer::timeout, this, [this]() { refresh(); });
  _waveTimer.setInterval(33);
  connect(&_waveTimer, &QTimer::timeout, this, [this]() {
    if (_wave) _wave->setTimeMs(QDateTime::currentMSecsSinceEpoch() % 10000);
  });
  connect(_loop.get(), &VoiceCallLoop::changed, this, [this]() { refresh(); });
  retext();
}

QString ScreenVoice::speakerName() const {
  if (_loop->isCharacterCall()) return _loop->callContext()->character->name;
  return {};
}

QColor ScreenVoice::accent() const {
  if (const auto& context = _loop->callContext(); context && context->accent.isValid()) return context->accent;
  return palette().color(QPalette::Highlight);
}

void ScreenVoice::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  setFocus(Qt::OtherFocusReason);
  // The frame around the page takes Escape when nothing inside has the focus.
  for (QWidget* up = parentWidget(); up; up = up->parentWidget()) up->installEventFilter(this);
  if (_opened) return;
  _opened = true;
  _clockTimer.start();
  _loop->open();
  refresh();
  QPointer<ScreenVoice> self(this);
  QTimer::singleShot(0, this, [self]() {
    if (!self || !self->_loop->shown() || !VoiceOnboardingDialog::shouldShow()) return;
    auto* dialog = new VoiceOnboardingDialog(self);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
  });
}

void ScreenVoice::retext() {
  const auto& l = AppLocalizations::current();
  const QColor grey = palette().color(QPalette::PlaceholderText);
  _close->setIcon(voiceGlyph(VoiceGlyph::close, grey, 20, devicePixelRatioF()));
  _close->setToolTip(l.voiceCallClose());
  _close->setAccessibleName(l.voiceCallClose());
  _settings->setIcon(voiceGlyph(VoiceGlyph::settings, grey, 20, devicePixelRatioF()));
  _settings->setToolTip(l.voiceCallSettings());
  _settings->setAccessibleName(l.voiceCallSettings());
  _getModel->setText(l.voiceCallGetSpeechModel());
  refresh();
}

void ScreenVoice::refresh() {
  const auto& l = AppLocalizations::current();
  const VoiceCallLoop& call = *_loop;
  const bool character = call.isCharacterCall();
  // The stage is built once the call knows who speaks.
  if (!_stage || _stageForCharacter != character) {
    delete _stage;
    _wave = new VoiceWaveform(110);
    _wave->setObjectName(QStringLiteral("voiceWaveform"));
    _stage = new VoiceAvatarStage(character ? call.callContext()->character : std::nullopt, _wave, _stageSlot);
    _stageSlot->layout()->addWidget(_stage);
    _stageForCharacter = character;
    if (_frozen) _stage->ring()->freezeAt(_frozen);
  }
  const QColor accentColor = accent();
  const VoiceCallState state = call.state();
  _stage->set(state, accentColor, call.soundLevel());
  const bool waving = call.callActive() && call.micListening();
  _wave->setActive(waving);
  _wave->setColor(accentColor);
  if (waving && !_frozen && !_waveTimer.isActive()) _waveTimer.start();
  if (!waving) _waveTimer.stop();

  QString name;
  if (character) {
    name = call.callContext()->character->name;
  } else {
    name = session().currentModelName.value_or(l.noSelectedModel());
    if (const qsizetype colon = name.indexOf(QLatin1Char(':')); colon >= 0) name = name.left(colon);
  }
  QFont titleFont = font();
  titleFont.setPixelSize(16);
  titleFont.setWeight(QFont::DemiBold);
  if (!character) titleFont.setFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
  _title->setFont(titleFont);
  _title->setText(_title->fontMetrics().elidedText(name, Qt::ElideRight, std::max(80, _title->width())));
  _title->setToolTip(name);
  _elapsed->setText(clockText(call.elapsedSeconds()));
  QPalette dim = _elapsed->palette();
  dim.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
  _elapsed->setPalette(dim);

  _mode->setVisible(!character);
  const VoiceConversationMode mode = VoiceEnhancementManager::conversationMode();
  _mode->setText(voiceModeEmoji(mode));
  _mode->setToolTip(l.voiceModeTooltip(voiceModeText(mode)));
  _mode->setAccessibleName(l.voiceModeTooltip(voiceModeText(mode)));

  _indicator->setState(indicatorStateFor(state));
  _heard->setText(call.heardText());
  _heard->setPalette(dim);
  _caption->setCaption(call.captionText(), character);
  // A recogniser that cannot start means no speech model: say so and offer one.
  const bool noModel = call.notice() == VoiceCallNotice::initFailed;
  const QString notice = noModel ? l.voiceCallNoSpeechModel() : voiceNoticeText(call.notice(), call.noticeDetail());
  _error->setText(notice);
  _error->setVisible(!notice.isEmpty());
  QPalette errorPalette = _error->palette();
  errorPalette.setColor(QPalette::WindowText, QColor(0xD3, 0x2F, 0x2F));
  _error->setPalette(errorPalette);
  _getModel->setVisible(noModel);
  _controls->set(state, accentColor);
  update();
}

void ScreenVoice::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  // A soft glow of the accent behind the stage.
  const QPointF centre(width() / 2.0, height() * 0.32);
  QRadialGradient glow(centre, std::max(200.0, width() * 0.6));
  QColor inner = accent();
  inner.setAlphaF(0.2);
  QColor outer = inner;
  outer.setAlphaF(0);
  glow.setColorAt(0, inner);
  glow.setColorAt(1, outer);
  p.fillRect(rect(), glow);
}

void ScreenVoice::mousePressEvent(QMouseEvent* event) {
  // A tap on the body that no control takes.
  if (event->button() == Qt::LeftButton) {
    _loop->tap();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void ScreenVoice::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    requestBack();
    event->accept();
    return;
  }
  if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) && event->modifiers() == Qt::NoModifier &&
      focusWidget() == this) {
    _loop->tap();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool ScreenVoice::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && isVisible()) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
      requestBack();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ScreenVoice::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) retext();
}

bool ScreenVoice::requestBack() {
  if (!_loop->canGoBack()) return false;
  leave();
  return true;
}

void ScreenVoice::leave() {
  finish();
  popPage();
}

void ScreenVoice::popPage() {
  if (closePage) return closePage();
  for (QWidget* up = parentWidget(); up; up = up->parentWidget()) up->removeEventFilter(this);
  Navigator::of(this).pop();
}

void ScreenVoice::finish() {
  if (_finished) return;
  _finished = true;
  _clockTimer.stop();
  _waveTimer.stop();
  _loop->close();
  // The call's turns were added to the open chat: the chat screen shows them again.
  if (_chatId && _refresh) loadChat(*_chatId, _refresh);
}

void ScreenVoice::freezeAnimations(double t) {
  _frozen = t;
  if (_stage) _stage->ring()->freezeAt(t);
  _waveTimer.stop();
  if (_wave) _wave->setTimeMs(qint64(t * 10000));
}

void ScreenVoice::openTranscript() {
  const QList<VoiceTranscriptTurn> turns = _loop->transcript();
  const QColor accentColor = accent();
  const QString speaker = _loop->isCharacterCall() ? speakerName() : AppLocalizations::current().voiceCallAssistant();
  SurfaceBuilder builder = [turns, accentColor, speaker](QDialog* surface) -> QWidget* {
    auto* sheet = new VoiceTranscriptSheet(turns, accentColor, speaker);
    if (surface) surface->setWindowTitle(AppLocalizations::current().voiceCallTranscript());
    return sheet;
  };
  platform::detach(showDesktopSheetOrDialog(this, std::move(builder)), "voice transcript");
}

void ScreenVoice::openModeSelector() {
  QPointer<ScreenVoice> self(this);
  SurfaceBuilder builder = [self](QDialog* surface) -> QWidget* {
    auto* selector = new VoiceModeSelector([self]() {
      if (self) self->refresh();
    });
    QPointer<QDialog> dialog(surface);
    selector->onClose = [dialog]() {
      if (dialog) closeSurface(dialog, QVariant(true));
    };
    return selector;
  };
  platform::detach(showDesktopSheetOrDialog(this, std::move(builder)), "voice modes");
}

void ScreenVoice::openVoiceSettings() {
  // Leaving for the settings does not reload the chat.
  _refresh = nullptr;
  QWidget* context = window();
  finish();
  popPage();
  if (voiceCallPageHooks().openVoiceSettings) voiceCallPageHooks().openVoiceSettings(context);
}

}  // namespace corvelle::app
