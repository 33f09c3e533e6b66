#pragma once

#include "chat_session/chat_message.h"

#include <QCoroTask>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace corvelle::app {

// Receives (text so far, done) while a turn streams; done is true once, with the final text,
// or with an empty text when the turn was refused.
using StreamCallback = std::function<void(const QString& text, bool done)>;

// A snack bar a turn asks its screen to show. The logic never draws it itself.
struct TurnSnackBar {
  enum class Tone { Normal, Warning, Error };
  QString text;
  int durationMs = 4000;
  Tone tone = Tone::Normal;
  bool closeIcon = true;
  QString actionLabel;  // empty: no action
  std::function<void()> action;
};

// What a turn needs of the screen that sent it. Every member may be empty: a turn started
// without a screen (tests, voice mode, the benchmark) shows nothing and asks nobody.
struct TurnView {
  // The chat screen's rebuild callback, called after every visible change.
  std::function<void()> setState;
  // Whether the screen is still shown; an empty function counts as shown.
  std::function<bool()> mounted;
  std::function<void(const TurnSnackBar&)> showSnackBar;
  // Asks the person whether a tool may run (the tool confirmation dialog); an empty function
  // refuses every tool that needs confirmation.
  std::function<QCoro::Task<bool>(QString toolName, QVariantMap arguments)> confirmTool;

  void refresh() const {
    if (setState) setState();
  }
  bool isMounted() const { return !mounted || mounted(); }
  void snack(const TurnSnackBar& bar) const {
    if (showSnackBar && isMounted()) showSnackBar(bar);
  }
};

// The text a turn is continuing instead of answering a new message.
inline constexpr const char* kContinueText = "<continue>";

// Sampling values a turn asks of its back end over the settings' own (the active persona's);
// each back end applies the ones it can send.
struct TurnSampling {
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<qint64> topK;
  std::optional<double> penaltyRepeat;
};

// The base of a turn's system prompt; modelDefaultUsed: the local model's own default stands
// in for it, so its few-shot messages go with it.
struct SystemPromptBase {
  QString text;
  bool modelDefaultUsed = false;
};

// One admitted turn as the dispatcher hands it to a back end.
struct TurnRequest {
  QString text;  // the message with any page context in front; "<continue>" when continuing
  std::optional<QString> addToSystem;
  bool isNewChat = false;
  StreamCallback onStream;
  TurnView view;
  std::optional<TurnSampling> sampling;

  QString trimmedText() const { return text.trimmed(); }
  bool isContinueText() const { return text.trimmed() == QLatin1String(kContinueText); }
  void stream(const QString& soFar, bool done) const {
    if (onStream) onStream(soFar, done);
  }
};

}  // namespace corvelle::app
