/*
 * Layer, models and generations all refer to one MlxScript that the test owns, so the script has
 * to outlive them. Loading passes the folder to the given tokenizer loader and makes a model; the
 * model renders and records a prompt in prepare(), then generate() makes a generation that hands
 * out the scripted items one by one. The test steers and reads the same script while a generation
 * may be running on another thread, which is why the script carries a lock and a condition
 * variable.
 */
#pragma once

// An MLX layer the tests script: what loading does, the items each generation gives, and
// a gate that holds a generation before an item until the test opens it.

#include "mlx_layer.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace corvelle::test {

// Tokens are the UTF-16 code units of the text, so a test reads a prompt back.
inline std::vector<int32_t> codeUnits(const QString& text) {
  std::vector<int32_t> out;
  for (QChar c : text) out.push_back(c.unicode());
  return out;
}

// Undoes codeUnits(). Narrowing to 16 bits loses nothing for tokens made there, and a character
// outside the basic plane comes back from its two surrogate tokens.
inline QString fromCodeUnits(const std::vector<int32_t>& tokens) {
  QString out;
  for (int32_t t : tokens) out.append(QChar(char16_t(t)));
  return out;
}

// Marks its output so that a test can tell which template was used: the tokenizer's own gives
// "own|Hi", a template passed in gives "jinja:" and that template before the bar. Just the first
// message's content is kept; roles and later messages are dropped.
class ScriptedUpstream : public brisca::UpstreamTokenizer {
 public:
  std::optional<QString> ownTemplate;  // none: the library's missing-template failure

  std::vector<int32_t> encode(const QString& text, bool) const override { return codeUnits(text); }
  QString decode(const std::vector<int32_t>& ids, bool) const override { return fromCodeUnits(ids); }
  std::optional<int32_t> convertTokenToId(const QString&) const override { return std::nullopt; }
  std::optional<QString> convertIdToToken(int32_t) const override { return std::nullopt; }
  std::optional<QString> bosToken() const override { return std::nullopt; }
  std::optional<QString> eosToken() const override { return std::nullopt; }
  std::optional<QString> unknownToken() const override { return std::nullopt; }
  std::vector<int32_t> applyChatTemplate(const QList<QVariantMap>& messages, const std::optional<QVariantList>&,
                                         const std::optional<QVariantMap>&) const override {
    // The caller can catch this type and fall back to another template.
    if (!ownTemplate) throw brisca::MissingChatTemplate();
    return codeUnits(*ownTemplate + QLatin1Char('|') + messages.value(0).value("content").toString());
  }
  std::vector<int32_t> applyChatTemplate(const QList<QVariantMap>& messages,
                                         const QString& chatTemplate) const override {
    return codeUnits(QStringLiteral("jinja:") + chatTemplate + QLatin1Char('|') +
                     messages.value(0).value("content").toString());
  }
};

// Holds both what the test sets and what the fakes record. The mutex is not recursive, so code
// that already holds it must not call with() or openGate().
struct MlxScript {
  std::mutex lock;
  std::condition_variable changed;
  QList<brisca::MlxItem> items;  // what every generation gives
  QString loadFailure;
  QString prepareFailure;
  qint64 cacheLimit = -1;
  QString loadedFolder;
  QStringList prompts;  // the prepared prompts, decoded
  // Indexes start at 0, so -1 matches no item and the gate is off.
  int gateAt = -1;      // a generation waits before this item until `open`
  // Nothing here sets it back to false: once opened, the gate lets later generations through as
  // well.
  bool open = false;
  int active = 0;
  int mostActive = 0;
  int itemsRead = 0;
  int generations = 0;
  std::optional<float> lastTemperature;

  void openGate() {
    std::lock_guard g(lock);
    open = true;
    changed.notify_all();
  }
  // Runs f under the lock and returns its result by value, so nothing that is still guarded leaks
  // out as a reference.
  template <typename F>
  auto with(F f) {
    std::lock_guard g(lock);
    return f();
  }
};

class ScriptedGeneration : public brisca::MlxGeneration {
 public:
  explicit ScriptedGeneration(MlxScript& s) : _s(s) {
    std::lock_guard g(_s.lock);
    // The count goes up before the comparison: with one generation alive, a second makes active 2
    // and the peak 2. The peak is never lowered.
    _s.mostActive = std::max(_s.mostActive, ++_s.active);
    ++_s.generations;
  }
  ~ScriptedGeneration() override {
    std::lock_guard g(_s.lock);
    --_s.active;
  }
  std::optional<brisca::MlxItem> next() override {
    std::unique_lock g(_s.lock);
    // The gate is tested before the end of the list, so a gate at items.size() holds back the end
    // itself. Cancelling also ends the wait, and the check after it throws even if the gate was
    // opened meanwhile.
    if (_index == _s.gateAt) _s.changed.wait(g, [&] { return _s.open || _cancelled; });
    if (_cancelled) throw brisca::MlxCancelled();
    if (_index >= _s.items.size()) return std::nullopt;
    // Counts items handed out; the empty answer at the end is not one.
    ++_s.itemsRead;
    return _s.items[_index++];
  }
  void cancel() override {
    std::lock_guard g(_s.lock);
    _cancelled = true;
    // Wakes a generation at the gate, which would otherwise sleep until the gate opened.
    _s.changed.notify_all();
  }

 private:
  MlxScript& _s;
  qsizetype _index = 0;
  bool _cancelled = false;
};

class ScriptedModel : public brisca::MlxModel {
 public:
  ScriptedModel(MlxScript& s, std::shared_ptr<brisca::MlxTokenizer> tokenizer)
      : _s(s), _tokenizer(std::move(tokenizer)) {}
  brisca::MlxPreparedInput prepare(const brisca::MlxUserInput& input) override {
    if (!_s.with([&] { return _s.prepareFailure; }).isEmpty()) throw brisca::MlxError(_s.prepareFailure, "full text");
    // Runs outside the lock. A missing template of its own is for the tokenizer to deal with, and
    // if rendering throws, no prompt is recorded.
    const auto tokens = _tokenizer->applyChatTemplate({{{"role", "user"}, {"content", input.prompt}}}, {}, {});
    _s.with([&] {
      _s.prompts.append(fromCodeUnits(tokens));
      return 0;
    });
    return {tokens};
  }
  std::unique_ptr<brisca::MlxGeneration> generate(const brisca::MlxPreparedInput&,
                                                  const brisca::MlxGenerateParameters& p) override {
    _s.with([&] {
      _s.lastTemperature = p.temperature;
      return 0;
    });
    return std::make_unique<ScriptedGeneration>(_s);
  }

 private:
  MlxScript& _s;
  std::shared_ptr<brisca::MlxTokenizer> _tokenizer;
};

class ScriptedLayer : public brisca::MlxLayer {
 public:
  explicit ScriptedLayer(MlxScript& s) : _s(s) {}
  void setCacheLimit(qint64 bytes) override {
    _s.with([&] { return _s.cacheLimit = bytes; });
  }
  std::shared_ptr<brisca::MlxModel> load(const QString& folder, const brisca::MlxTokenizerLoader& loader) override {
    // A scripted failure comes before anything is recorded, so loadedFolder keeps its earlier
    // value and the tokenizer loader is not called.
    if (!_s.loadFailure.isEmpty()) throw brisca::MlxError(_s.loadFailure, "MlxError(" + _s.loadFailure + ")");
    _s.with([&] { return _s.loadedFolder = folder; });
    return std::make_shared<ScriptedModel>(_s, loader.load(folder));
  }

 private:
  MlxScript& _s;
};

inline brisca::MlxItem text(const QString& t) { return {brisca::MlxItem::Kind::Text, t}; }
inline brisca::MlxItem info() { return {brisca::MlxItem::Kind::Info, {}}; }

}  // namespace corvelle::test
