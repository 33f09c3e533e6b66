#pragma once

#include "prompt_aids/template_manager.h"

#include <optional>

namespace corvelle::app {

// What auto-fill reads of the chat's first pending attachment.
struct TemplateAttachment {
  QString title;
  QString content;
};

// Proposes values for template variables from an attachment, the clipboard, values typed
// before and a few defaults. Stateless; remembered values live in the preferences store.
class TemplateAutoFillManager {
 public:
  // Variable name (as written in the template) to a non-empty proposal.
  static TemplateValues autoFillVariables(const std::optional<TemplateAttachment>& attachment,
                                          const QStringList& variables,
                                          const std::optional<QString>& clipboardContent = std::nullopt);
  static bool canOneClickApply(const PromptTemplate& tpl, const TemplateValues& values);
  static int getUnfilledCount(const PromptTemplate& tpl, const TemplateValues& values);
  static QString getAutoFillSource(const QString& variable, bool hasAttachment, bool hasClipboard = false);
  static void rememberValues(const TemplateValues& values);
  static TemplateValues rememberedValues();
  // The clipboard's plain text; none when it holds no text.
  static std::optional<QString> getClipboardContent();

  static bool looksLikeCode(const QString& text);
  static bool looksLikeError(const QString& text);
  static bool isOptional(const QString& variable);
};

}  // namespace corvelle::app
