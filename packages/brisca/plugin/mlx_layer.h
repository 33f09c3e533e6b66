#pragma once

// The MLX language-model layer as the Brisca plug-in uses it: a model handle loaded from a
// folder with the plug-in's tokenizer loader, input preparation, and generation as a
// stream of items. Every call may throw MlxError; a generation that was cancelled may
// throw MlxCancelled instead.

#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::brisca {

// A failure of the layer or the tokenizer: its readable description, and its full text for
// the details of an error answer.
class MlxError : public std::exception {
 public:
  MlxError(QString description, QString fullText = {})
      : _description(std::move(description)),
        _fullText(fullText.isEmpty() ? _description : std::move(fullText)),
        _what(_description.toStdString()) {}
  const QString& description() const { return _description; }
  const QString& fullText() const { return _fullText; }
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  QString _description;
  QString _fullText;
  std::string _what;
};

// The error a generation ends with once its task was cancelled.
class MlxCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "generation cancelled"; }
};

// The layer's tokenizer interface.
class MlxTokenizer {
 public:
  virtual ~MlxTokenizer() = default;
  virtual std::vector<int32_t> encode(const QString& text, bool addSpecialTokens) const = 0;
  virtual QString decode(const std::vector<int32_t>& tokenIds, bool skipSpecialTokens) const = 0;
  virtual std::optional<int32_t> convertTokenToId(const QString& token) const = 0;
  virtual std::optional<QString> convertIdToToken(int32_t id) const = 0;
  virtual std::optional<QString> bosToken() const = 0;
  virtual std::optional<QString> eosToken() const = 0;
  virtual std::optional<QString> unknownToken() const = 0;
  // The prompt tokens of a chat, with the generation prompt asked for.
  virtual std::vector<int32_t> applyChatTemplate(const QList<QVariantMap>& messages,
                                                 const std::optional<QVariantList>& tools,
                                                 const std::optional<QVariantMap>& additionalContext) const = 0;
};

// What the layer calls to read the tokenizer of the folder it loads.
class MlxTokenizerLoader {
 public:
  virtual ~MlxTokenizerLoader() = default;
  virtual std::shared_ptr<MlxTokenizer> load(const QString& folder) const = 0;
};

// A plain-text user input: no images, no videos, default processing, no tools, no context.
struct MlxUserInput {
  QString prompt;
};

// The prompt tokens the layer prepared from an input.
struct MlxPreparedInput {
  std::vector<int32_t> tokens;
};

struct MlxGenerateParameters {
  std::optional<int> maxTokens;
  std::optional<int> maxKVSize;
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  int quantizedKVStart = 0;
  float temperature = 0.7f;
  float topP = 0.95f;
  int topK = 40;
  float minP = 0;
  std::optional<float> repetitionPenalty;
  int repetitionContextSize = 20;
  std::optional<float> presencePenalty;
  int presenceContextSize = 20;
  std::optional<float> frequencyPenalty;
  int frequencyContextSize = 20;
  int prefillStepSize = 512;
};

// One item of a generation: a text piece (new since the previous one), a completion
// statistics record, or a tool call.
struct MlxItem {
  enum class Kind { Text, Info, ToolCall };
  Kind kind = Kind::Text;
  QString text;
};

// A running generation. Destroying it ends the generation.
class MlxGeneration {
 public:
  virtual ~MlxGeneration() = default;
  // Blocks for the next item; nullopt once the generation has ended.
  virtual std::optional<MlxItem> next() = 0;
  // Any thread: the generation ends soon, and a waiting next() returns.
  virtual void cancel() = 0;
};

// A loaded model: weights, tokenizer and input processor together.
class MlxModel {
 public:
  virtual ~MlxModel() = default;
  virtual MlxPreparedInput prepare(const MlxUserInput& input) = 0;
  virtual std::unique_ptr<MlxGeneration> generate(const MlxPreparedInput& input,
                                                  const MlxGenerateParameters& parameters) = 0;
};

class MlxLayer {
 public:
  virtual ~MlxLayer() = default;
  // The most freed memory MLX keeps for reuse, process-wide.
  virtual void setCacheLimit(qint64 bytes) = 0;
  virtual std::shared_ptr<MlxModel> load(const QString& folder, const MlxTokenizerLoader& tokenizerLoader) = 0;
};

// The tokenizer library's tokenizer, as read from a model folder.
class UpstreamTokenizer {
 public:
  virtual ~UpstreamTokenizer() = default;
  virtual std::vector<int32_t> encode(const QString& text, bool addSpecialTokens) const = 0;
  virtual QString decode(const std::vector<int32_t>& tokenIds, bool skipSpecialTokens) const = 0;
  virtual std::optional<int32_t> convertTokenToId(const QString& token) const = 0;
  virtual std::optional<QString> convertIdToToken(int32_t id) const = 0;
  virtual std::optional<QString> bosToken() const = 0;
  virtual std::optional<QString> eosToken() const = 0;
  virtual std::optional<QString> unknownToken() const = 0;
  // With the tokenizer's own template; throws MissingChatTemplate when its configuration has none.
  virtual std::vector<int32_t> applyChatTemplate(const QList<QVariantMap>& messages,
                                                 const std::optional<QVariantList>& tools,
                                                 const std::optional<QVariantMap>& additionalContext) const = 0;
  // With a template given as Jinja text.
  virtual std::vector<int32_t> applyChatTemplate(const QList<QVariantMap>& messages,
                                                 const QString& chatTemplate) const = 0;
};

// The tokenizer library's distinct failure for a tokenizer without a chat template.
class MissingChatTemplate : public MlxError {
 public:
  MissingChatTemplate() : MlxError(QStringLiteral("This tokenizer has no chat template")) {}
};

struct UpstreamLoadOptions {
  bool localOnly = true;
  bool strict = true;
};

// The tokenizer library's automatic loader.
using UpstreamTokenizerLoad =
    std::function<std::shared_ptr<UpstreamTokenizer>(const QString& folder, const UpstreamLoadOptions& options)>;

// What the plug-in runs on; the defaults are this machine's.
struct BriscaEngine {
  std::shared_ptr<MlxLayer> layer;
  UpstreamTokenizerLoad loadTokenizer;
  // The `machine` field of uname.
  std::function<QString()> hardwareName;

  // This platform: the real hardware name; a layer and a tokenizer loader that say MLX is
  // not available here.
  static BriscaEngine platformDefault();
};

QString unameMachine();

}  // namespace corvelle::brisca
