#pragma once

#include "mlx_layer.h"

namespace corvelle::brisca {

// The chat template used when neither the tokenizer nor the folder has one. Each "\n" in it
// is the two characters backslash and n, which the template reads as a line break.
inline constexpr const char* kBuiltInChatTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
    "'\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// The built-in template's text for these messages, with the assistant's start marker at the
// end. Throws MlxError for a message whose role or content is not text.
QString renderBuiltInChatTemplate(const QList<QVariantMap>& messages);

// The tokenizer library's tokenizer under the layer's tokenizer interface, with the folder's
// "chat_template.jinja" or the built-in template for a tokenizer that has none.
class TokenizerBridge : public MlxTokenizer {
 public:
  TokenizerBridge(std::shared_ptr<UpstreamTokenizer> upstream, std::optional<QString> fallbackTemplate)
      : _upstream(std::move(upstream)), _fallbackTemplate(std::move(fallbackTemplate)) {}

  std::vector<int32_t> encode(const QString& text, bool addSpecialTokens) const override;
  QString decode(const std::vector<int32_t>& tokenIds, bool skipSpecialTokens) const override;
  std::optional<int32_t> convertTokenToId(const QString& token) const override;
  std::optional<QString> convertIdToToken(int32_t id) const override;
  std::optional<QString> bosToken() const override;
  std::optional<QString> eosToken() const override;
  std::optional<QString> unknownToken() const override;
  std::vector<int32_t> applyChatTemplate(const QList<QVariantMap>& messages, const std::optional<QVariantList>& tools,
                                         const std::optional<QVariantMap>& additionalContext) const override;

  const std::optional<QString>& fallbackTemplate() const { return _fallbackTemplate; }

 private:
  std::shared_ptr<UpstreamTokenizer> _upstream;
  std::optional<QString> _fallbackTemplate;
};

// Reads the tokenizer of a model folder with the tokenizer library, from the folder only.
class LocalTokenizerLoader : public MlxTokenizerLoader {
 public:
  explicit LocalTokenizerLoader(UpstreamTokenizerLoad loadUpstream) : _loadUpstream(std::move(loadUpstream)) {}
  std::shared_ptr<MlxTokenizer> load(const QString& folder) const override;

 private:
  UpstreamTokenizerLoad _loadUpstream;
};

}  // namespace corvelle::brisca
