/*
 * Turns a model folder's tokenizer into the one the MLX layer calls, and supplies a chat template
 * when the tokenizer lacks one. The loader reads the tokenizer and, if readable, the folder's
 * template text, then hands both to a bridge. The bridge forwards its calls; only chat templating
 * has extra steps, going from the tokenizer's own template to the folder's and last to the
 * built-in one. That last path renders text through a llama library opened at run time, then
 * encodes it as ordinary text.
 */
#include "tokenizer_bridge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <dlfcn.h>

#include <mutex>

#if BRISCA_HAVE_LLAMA
#include "llama.h"
#endif

namespace corvelle::brisca {

namespace {

#if BRISCA_HAVE_LLAMA
using ApplyTemplate = decltype(&llama_chat_apply_template);

// The llama library beside this one, opened on the first prompt that needs the built-in
// template: the app's first frame never pays for it.
ApplyTemplate chatTemplateRenderer(QString* why) {
  static std::once_flag once;
  static ApplyTemplate apply = nullptr;
  static QString reason;
  // Runs once per process, and concurrent first callers wait for it. A failure is final too: later
  // calls get the same null and the same reason, with no second attempt to open the library.
  std::call_once(once, [] {
    Dl_info info{};
    QString file = QStringLiteral("libcorvelle_llama.so");
    // dladdr names the binary that holds this function, so the library is looked for in that
    // folder. If it fails, the bare file name goes to dlopen and its usual search path.
    if (dladdr(reinterpret_cast<void*>(&chatTemplateRenderer), &info) && info.dli_fname)
      file = QFileInfo(QFile::decodeName(info.dli_fname)).absoluteDir().filePath(file);
    // RTLD_NOW makes an unresolved symbol fail here instead of during a later call. The handle
    // stays open because `apply` points into the library.
    void* handle = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = dlerror();
      reason = error ? QString::fromLocal8Bit(error) : file;
      return;
    }
    apply = reinterpret_cast<ApplyTemplate>(dlsym(handle, "llama_chat_apply_template"));
    if (!apply) reason = QStringLiteral("%1 has no llama_chat_apply_template").arg(file);
  });
  if (!apply && why) *why = reason;
  return apply;
}
#endif

// Roles and contents go to the renderer as C strings: a NUL would cut them short.
QByteArray messageText(const QVariantMap& message, const QString& key) {
  // A missing key gives an invalid QVariant, so it is refused just like a number or a list.
  const QVariant value = message.value(key);
  if (value.typeId() != QMetaType::QString) throw MlxError(QStringLiteral("A chat message's %1 is not text").arg(key));
  QByteArray utf8 = value.toString().toUtf8();
  if (utf8.contains('\0')) throw MlxError(QStringLiteral("A chat message's %1 holds a NUL character").arg(key));
  return utf8;
}

}  // namespace

QString renderBuiltInChatTemplate(const QList<QVariantMap>& messages) {
#if BRISCA_HAVE_LLAMA
  QString why;
  ApplyTemplate apply = chatTemplateRenderer(&why);
  if (!apply) throw MlxError(QStringLiteral("The chat template renderer could not be opened: ") + why);

  std::vector<QByteArray> texts;
  texts.reserve(size_t(messages.size()) * 2);
  std::vector<llama_chat_message> chat;
  chat.reserve(size_t(messages.size()));
  qint64 total = 64;
  for (const QVariantMap& message : messages) {
    texts.push_back(messageText(message, QStringLiteral("role")));
    texts.push_back(messageText(message, QStringLiteral("content")));
    // ChatML adds 24 bytes per message, within the 32 allowed, and the closing assistant marker
    // takes 22 of the initial 64. One message "user" / "Hi" reserves 64 + 4 + 2 + 32 = 102 bytes
    // and renders to 52.
    total += texts[texts.size() - 2].size() + texts.back().size() + 32;
  }
  // The renderer counts in 32-bit lengths.
  if (total > (qint64(1) << 30)) throw MlxError(QStringLiteral("The chat is too long to render"));
  // These entries only borrow pointers, so `texts` must be complete here and outlive the last
  // `apply` call.
  for (size_t i = 0; i < texts.size(); i += 2) chat.push_back({texts[i].constData(), texts[i + 1].constData()});

  const QByteArray tmpl(kBuiltInChatTemplate);
  QByteArray buffer(qsizetype(total), Qt::Uninitialized);
  // The result is the full length needed, even when the buffer is smaller; a negative one means
  // failure. Hence the single retry at the exact size below.
  int32_t n = apply(tmpl.constData(), chat.data(), chat.size(), true, buffer.data(), int32_t(buffer.size()));
  if (n > buffer.size()) {
    buffer.resize(n);
    n = apply(tmpl.constData(), chat.data(), chat.size(), true, buffer.data(), int32_t(buffer.size()));
  }
  if (n < 0 || n > buffer.size()) throw MlxError(QStringLiteral("The built-in chat template could not be rendered"));
  // Bytes past `n` are uninitialized, so the length is passed explicitly.
  return QString::fromUtf8(buffer.constData(), n);
#else
  (void)messages;
  throw MlxError(QStringLiteral("The chat template renderer is not part of this build"));
#endif
}

std::vector<int32_t> TokenizerBridge::encode(const QString& text, bool addSpecialTokens) const {
  return _upstream->encode(text, addSpecialTokens);
}

QString TokenizerBridge::decode(const std::vector<int32_t>& tokenIds, bool skipSpecialTokens) const {
  return _upstream->decode(tokenIds, skipSpecialTokens);
}

std::optional<int32_t> TokenizerBridge::convertTokenToId(const QString& token) const {
  return _upstream->convertTokenToId(token);
}

std::optional<QString> TokenizerBridge::convertIdToToken(int32_t id) const { return _upstream->convertIdToToken(id); }

std::optional<QString> TokenizerBridge::bosToken() const { return _upstream->bosToken(); }

std::optional<QString> TokenizerBridge::eosToken() const { return _upstream->eosToken(); }

std::optional<QString> TokenizerBridge::unknownToken() const { return _upstream->unknownToken(); }

std::vector<int32_t> TokenizerBridge::applyChatTemplate(const QList<QVariantMap>& messages,
                                                        const std::optional<QVariantList>& tools,
                                                        const std::optional<QVariantMap>& additionalContext) const {
  // Other errors pass straight through, as does anything thrown by the fallbacks inside the
  // handler.
  try {
    return _upstream->applyChatTemplate(messages, tools, additionalContext);
  } catch (const MissingChatTemplate&) {
    // Only a tokenizer without a template of its own falls back; tools and context stay behind.
    if (_fallbackTemplate) return _upstream->applyChatTemplate(messages, *_fallbackTemplate);
    // The built-in template is ChatML, which the llama library renders byte for byte; its
    // special markers are in the text, so nothing more is added when it is encoded.
    return _upstream->encode(renderBuiltInChatTemplate(messages), false);
  }
}

std::shared_ptr<MlxTokenizer> LocalTokenizerLoader::load(const QString& folder) const {
  if (!_loadUpstream) throw MlxError(QStringLiteral("No tokenizer library on this platform"));
  std::shared_ptr<UpstreamTokenizer> upstream = _loadUpstream(folder, UpstreamLoadOptions{true, true});
  if (!upstream) throw MlxError(QStringLiteral("The tokenizer could not be read from ") + folder);

  std::optional<QString> fallback;
  QFile file(QDir(folder).filePath(QStringLiteral("chat_template.jinja")));
  // A template is a few kilobytes; a file far past that is not one.
  constexpr qint64 kMostTemplateBytes = 4 << 20;
  // A missing, unreadable or oversized template is no error: `fallback` just stays empty. Reading
  // one byte past the limit catches a file that grew after the size check.
  if (file.open(QIODevice::ReadOnly) && file.size() <= kMostTemplateBytes) {
    const QByteArray bytes = file.read(kMostTemplateBytes + 1);
    if (bytes.size() <= kMostTemplateBytes) {
      // Stateless makes a sequence cut off at the end count as an error. Decoding happens on the
      // assignment to `text`, so hasError() must come after it.
      QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      QString text = utf8.decode(bytes);
      if (!utf8.hasError()) fallback = std::move(text);
    }
  }
  return std::make_shared<TokenizerBridge>(std::move(upstream), std::move(fallback));
}

}  // namespace corvelle::brisca
