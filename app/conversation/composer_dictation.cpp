#include "conversation/composer_dictation.h"

#include "l10n/gen/app_localizations.h"

#include <algorithm>

namespace corvelle::app {

QString ComposerDictation::memoPrompt(const QString& transcript) {
  return QStringLiteral(
             "Organise these voice notes into clean, structured output. Use bullet points, action items, and "
             "headers where appropriate. Preserve all facts. Be concise.\n\nVoice notes: ") +
         transcript;
}

void ComposerDictation::micTapped() {
  if (!_recognizer) return;
  if (_listening) {
    _recognizer->stop();
    _listening = false;
    _memoMode = false;
    return;
  }
  const FieldEdit field = readField ? readField() : FieldEdit{};
  const int cursor = std::clamp(field.cursor, 0, static_cast<int>(field.text.size()));
  _before = field.text.left(cursor);
  _after = field.text.mid(cursor);
  _listening = true;
  _memoMode = false;
  SpeechRecognizer::Options options;
  options.pauseForMs = 3000;
  if (!_recognizer->listen(options, [this](const QString& words, bool final) { onDictationResult(words, final); }))
    _listening = false;
}

void ComposerDictation::onDictationResult(const QString& words, bool final) {
  if (!_listening || _memoMode) return;
  // A space keeps dictated words apart from typed ones.
  QString before = _before;
  if (!before.isEmpty() && !before.back().isSpace() && !words.isEmpty()) before += QLatin1Char(' ');
  QString after = _after;
  if (!after.isEmpty() && !after.front().isSpace() && !words.isEmpty()) after.prepend(QLatin1Char(' '));
  if (writeField) writeField({before + words + after, static_cast<int>(before.size() + words.size())});
  if (final) _listening = false;
}

void ComposerDictation::startMemo() {
  if (!_recognizer) return;
  if (_listening) _recognizer->stop();
  _listening = true;
  _memoMode = true;
  _memoTranscript.clear();
  _silenceArmed = false;
  SpeechRecognizer::Options options;
  options.listenForMs = 60000;
  if (!_recognizer->listen(options, [this](const QString& words, bool final) { onMemoResult(words, final); })) {
    _listening = false;
    _memoMode = false;
  }
}

void ComposerDictation::onMemoResult(const QString& words, bool final) {
  if (!_memoMode) return;
  _silenceArmed = false;
  _memoTranscript = words;
  if (!final) _silenceArmed = true;
}

void ComposerDictation::memoSilenceElapsed() {
  if (_silenceArmed && _listening && _memoMode) stopMemoAndSend();
}

void ComposerDictation::stopMemoAndSend() {
  if (!_memoMode) return;
  _silenceArmed = false;
  if (_recognizer) _recognizer->stop();
  const QString text = _memoTranscript.trimmed();
  _listening = false;
  _memoMode = false;
  _memoTranscript.clear();
  if (!text.isEmpty()) {
    if (sendMemo) sendMemo(memoPrompt(text));
  } else if (notify) {
    notify(AppLocalizations::current().columnNoSpeechDetected());
  }
}

}  // namespace corvelle::app
