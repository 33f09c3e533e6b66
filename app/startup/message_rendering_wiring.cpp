#include "startup/message_rendering_wiring.h"

#include "agents/ui/agent_step_card.h"
#include "chat_session/session_state.h"
#include "chat_store/message_feedback_manager.h"
#include "chat_store/ui/reaction_picker.h"
#include "chat_turns/turn_completion.h"
#include "conversation/rendering/inferred_files_cache.h"
#include "conversation/rendering/markdown_sanitize.h"
#include "conversation/rendering/message_hooks.h"
#include "conversation/ui/message/markdown_body.h"
#include "export/code_file_naming.h"
#include "export/ui/file_export_sheet.h"
#include "prompt_aids/chat_suggestion_manager.h"
#include "schedules/home_widget_manager.h"

#include <QDialog>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

std::vector<InferredFile> toInferred(const std::vector<CodeFile>& files) {
  std::vector<InferredFile> out;
  for (const auto& f : files) out.push_back({f.name, f.content, f.language, NameSource::InfoString});
  return out;
}

}  // namespace

void wireMessageRendering() {
  InferredFilesCache::setInference([](const QString& text) {
    std::vector<CodeFile> out;
    for (const auto& f : inferFiles(extractMessageSegments(text))) out.push_back({f.name, f.content, f.language});
    return out;
  });
  MessageActionHooks hooks = messageActionHooks();
  hooks.exportFiles = [](QWidget* context, std::vector<CodeFile> files) {
    auto inferred = toInferred(files);
    if (inferred.size() > 1) {
      const auto chosen = FileExportSheet::show(context, inferred);
      if (!chosen || chosen->empty()) return;
      inferred = *chosen;
    }
    exportCodeFiles(context, inferred);
  };
  hooks.react = [](QWidget* context, const QString& messageId) {
    auto* dialog = new QDialog(context);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    auto* picker = new ReactionPicker(
        [dialog, messageId](const QString& emoji) {
          reactions::chatReactions().addReaction(messageId, emoji);
          if (session().currentChatUuid) reactions::saveReactions(*session().currentChatUuid);
          if (session().mainChatSetState) session().mainChatSetState();
          dialog->close();
        },
        dialog);
    QObject::connect(picker, &ReactionPicker::closeRequested, dialog, &QDialog::close);
    layout->addWidget(picker);
    dialog->open();
  };
  setMessageActionHooks(std::move(hooks));
  // Agent step cards draw a task's summary as a reply is drawn, and open its links as a reply does.
  auto& steps = stepCardRendering();
  steps.sanitize = [](const QString& text) { return sanitizeMarkdown(text); };
  steps.markdownView = [](const QString& markdown, QWidget* parent) -> QWidget* {
    auto* body = new MarkdownBody(parent);
    body->setLivePreviews(false);
    body->setMarkdown(markdown);
    return body;
  };
  steps.openLink = [](QWidget* context, const QUrl& url) { openReplyLink(context, url); };
  TurnHooks::instance().lastInteraction = []() -> QCoro::Task<> {
    auto updating = HomeWidgetManager::updateLastInteraction();
    co_await std::move(updating);
  };
  TurnHooks::instance().generateSuggestions = [](QString reply, QString userText) -> QCoro::Task<> {
    auto suggesting = ChatSuggestionManager::instance().generateSuggestions(std::move(reply), std::move(userText));
    co_await std::move(suggesting);
  };
}

}  // namespace corvelle::app
