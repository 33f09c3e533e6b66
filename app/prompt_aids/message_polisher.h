#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace corvelle::app {

// One rewrite of the message being typed, through the back end of the current mode.
class MessagePolisher {
 public:
  // A preset of the polish sheet: its key and the instruction the message follows.
  struct Preset {
    QString key;  // "clearer", "professional", "shorter", "fix_typos"
    QString instruction;
  };
  static const QList<Preset>& presets();
  // The preset's instruction, two line feeds and the whole message; empty for an unknown key.
  static QString buildPrompt(const QString& presetKey, const QString& message);

  // The rewritten text, trimmed (possibly empty), from the loaded local model when the
  // effective mode is offline, or from the active cloud provider in cloud mode; none in
  // any other case. Errors of the back end reach the caller.
  static QCoro::Task<std::optional<QString>> rewrite(QString prompt);

  static constexpr int kMaxTokens = 256;
  static constexpr double kLocalTemperature = 0.3;
};

}  // namespace corvelle::app
