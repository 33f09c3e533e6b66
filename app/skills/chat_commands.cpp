#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/sidebar_chat_list.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/regenerate.h"
#include "conversation/attachment_context.h"
#include "l10n/gen/app_localizations.h"
#include "memory/memory_manager.h"
#include "platform/preferences.h"
#include "skills/skill_registry.h"
#include "skills/slash_command_registry.h"
#include "skills/slash_commands.h"

#include <QLocale>

#include <stdexcept>

namespace corvelle::app {

namespace {

using Handler = std::function<QCoro::Task<SlashCommandResult>(SlashCommandContext, QString)>;

SlashCommandResult shownResult(bool success, const QString& message) {
  return SlashCommandResult{success, message, true};
}
SlashCommandResult hiddenResult(bool success, const QString& message) {
  return SlashCommandResult{success, message, false};
}
SlashCommandResult doneResult() { return SlashCommandResult{true, std::nullopt, false}; }

SlashCommand makeCommand(const char* name, QStringList aliases, QString (AppLocalizations::*description)() const,
                         Handler handler) {
  SlashCommand command;
  command.name = QString::fromLatin1(name);
  command.aliases = std::move(aliases);
  command.description = [description]() { return (AppLocalizations::current().*description)(); };
  command.handler = std::move(handler);
  return command;
}

QStringList aliasList(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* w : list) out << QString::fromLatin1(w);
  return out;
}

[[noreturn]] void failWith(const QString& text) { throw std::runtime_error(text.toStdString()); }

void clearAttachmentContext() {
  if (auto& context = session().attachmentContext) context->clearAll();
}

void rebuildChatScreen() {
  if (const auto& refresh = session().mainScreenRefresh) refresh(nullptr);
}

// By id first; else the first skill by name whose name holds the key or whose id is the key,
// both in lower case (an id may have capitals that the id lookup misses).
std::optional<Skill> findSkillForCommand(const SkillRegistry& registry, const QString& query) {
  const QString key = query.toLower();
  if (auto byId = registry.get(key)) return byId;
  for (const Skill& skill : registry.getAll())
    if (skill.name.toLower().contains(key) || skill.id.toLower() == key) return skill;
  return std::nullopt;
}

bool isFromPerson(const ChatMessage& message) { return message.authorId == user().id; }

// Deletes the open chat's stored entry (with its search rows and side records); throws when
// the store holds it and could not remove it, so the view is never emptied over a chat that
// storage still holds.
void deleteOpenChatFromStore() {
  const auto uuid = session().currentChatUuid;
  if (!uuid) return;
  if (ChatListStore::instance().firstIndexOf(*uuid) < 0) return;
  if (!deleteChat(*uuid) || ChatListStore::instance().firstIndexOf(*uuid) >= 0)
    failWith(AppLocalizations::current().slashChatNotDeleted());
}

// The open chat, oldest first, as "label: text" lines; markdown puts the label in bold.
QString chatTranscript(bool markdown) {
  const auto& l = AppLocalizations::current();
  QString out;
  const auto& list = messages();
  for (auto it = list.crbegin(); it != list.crend(); ++it) {
    const QString label = isFromPerson(*it) ? l.slashLabelUser() : l.slashLabelAssistant();
    const QString text = slashMessageText(*it, true);
    out += markdown ? QStringLiteral("**") + label + QStringLiteral(":**\n") + text + QLatin1Char('\n')
                    : label + QStringLiteral(": ") + text + QLatin1Char('\n');
    out += QLatin1Char('\n');
  }
  return out;
}

void copyOut(const SlashCommandContext& context, const QString& text) {
  if (!context.copyText) failWith(AppLocalizations::current().slashClipboardUnavailable());
  context.copyText(text);
}

SlashCommandResult notInThisBuild(const QString& name) {
  return shownResult(false, AppLocalizations::current().slashNotAvailable(name));
}

}  // namespace

QString slashMessageText(const ChatMessage& message, bool preferMetadata) {
  switch (message.kind) {
    case ChatMessage::Kind::Image:
      return AppLocalizations::current().slashImagePlaceholder(message.text);
    case ChatMessage::Kind::File:
      return message.text;
    case ChatMessage::Kind::Text:
      break;
  }
  if (preferMetadata) {
    const QVariant stored = message.metadata.value(QStringLiteral("text"));
    if (stored.typeId() == QMetaType::QString) return stored.toString();
  }
  return message.text;
}

SlashChatStats slashChatStats() {
  const auto& s = session();
  SlashChatStats stats;
  stats.model = s.currentModelName;
  stats.server = s.ollamaHost && !s.ollamaHost->isEmpty() ? s.ollamaHost : std::nullopt;
  for (const auto& message : messages()) {
    ++stats.total;
    if (isFromPerson(message))
      ++stats.yours;
    else
      ++stats.others;
    // Pictures and files carry a name, not words of the chat.
    if (message.kind == ChatMessage::Kind::Text) stats.characters += message.text.size();
  }
  stats.tokensPerSecond = s.lastTokensPerSecond;
  stats.timeToFirstTokenMs = s.lastTimeToFirstTokenMs;
  return stats;
}

QString shownStart(const QString& text, qsizetype limit) {
  if (text.size() <= limit) return text;
  qsizetype cut = limit;
  if (cut > 0 && text.at(cut - 1).isHighSurrogate()) --cut;
  return text.left(cut) + QChar(0x2026);
}

QString slashShownArgument(const QString& typed) { return shownStart(typed, 60); }

QString slashFormatNumber(qint64 value) {
  QString digits = QString::number(value < 0 ? -value : value);
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
  return value < 0 ? QStringLiteral("-") + digits : digits;
}

namespace {

// A reply still streams into the open chat: emptying or deleting it under the stream would
// lose the chat or bring it back when the reply is stored.
bool replyRunning() { return !session().replyIdle && session().currentModelName; }

}  // namespace

QList<SlashCommand> coreSlashCommands() {
  QList<SlashCommand> list;
  list << makeCommand("help", aliasList({"h", "?"}), &AppLocalizations::slashHelpDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        if (context.showHelp) context.showHelp(SlashCommandRegistry::instance().all());
                        co_return doneResult();
                      });
  list << makeCommand("clear", aliasList({"cls"}), &AppLocalizations::slashClearDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        if (messages().isEmpty()) co_return shownResult(false, l.slashChatAlreadyEmpty());
                        if (replyRunning()) co_return shownResult(false, l.slashWaitForResponse());
                        const bool yes = context.confirm && context.confirm(l.slashClearTitle(), l.slashClearQuestion(),
                                                                            l.slashClearAction());
                        if (!yes) co_return hiddenResult(false, l.slashClearCancelled());
                        if (replyRunning()) co_return shownResult(false, l.slashWaitForResponse());
                        // Storage first: a failed write leaves the chat on screen as storage holds it.
                        deleteOpenChatFromStore();
                        messages().clear();
                        clearAttachmentContext();
                        session().currentChatUuid.reset();
                        co_return shownResult(true, l.slashChatCleared());
                      });
  list << makeCommand("new", aliasList({"n"}), &AppLocalizations::slashNewDescription,
                      [](SlashCommandContext, QString) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        auto& s = session();
                        if (replyRunning()) co_return shownResult(false, l.slashWaitForResponse());
                        s.currentChatUuid.reset();
                        messages() = {};
                        clearAttachmentContext();
                        co_return shownResult(true, l.slashNewChatStarted());
                      });
  list << makeCommand("copy", aliasList({"cp"}), &AppLocalizations::slashCopyDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        if (messages().isEmpty()) co_return shownResult(false, l.slashNoMessagesToCopy());
                        for (const auto& message : messages()) {
                          if (isFromPerson(message) || message.kind != ChatMessage::Kind::Text) continue;
                          copyOut(context, message.text);
                          co_return shownResult(true, l.slashResponseCopied());
                        }
                        co_return shownResult(false, l.slashNoAiResponse());
                      });
  list << regenerateCommand();
  return list;
}

QList<SlashCommand> extendedSlashCommands() {
  QList<SlashCommand> list;
  list << makeCommand("model", aliasList({"m"}), &AppLocalizations::slashModelDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        const auto& s = session();
                        if (!s.currentModelName && (!s.ollamaHost || s.ollamaHost->isEmpty()))
                          co_return shownResult(false, AppLocalizations::current().slashNoServer());
                        if (context.openModelPicker) context.openModelPicker();
                        co_return doneResult();
                      });
  list << makeCommand("settings", aliasList({"config", "prefs"}), &AppLocalizations::slashSettingsDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        if (!context.openSettings) co_return notInThisBuild(QStringLiteral("settings"));
                        context.openSettings();
                        co_return doneResult();
                      });
  list << makeCommand("export", aliasList({"save"}), &AppLocalizations::slashExportDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        if (messages().isEmpty()) co_return shownResult(false, l.slashNoMessagesToExport());
                        const auto choice = context.chooseExport ? context.chooseExport() : std::nullopt;
                        if (!choice) co_return doneResult();
                        const bool markdown = *choice == SlashExportChoice::Markdown;
                        copyOut(context, chatTranscript(markdown));
                        if (*choice == SlashExportChoice::Share)
                          co_return shownResult(true, l.slashChatCopiedToShare());
                        co_return shownResult(true,
                                              markdown ? l.slashChatCopiedAsMarkdown() : l.slashChatCopiedAsText());
                      });
  list << makeCommand("voice", aliasList({"v", "tts"}), &AppLocalizations::slashVoiceDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        platform::Preferences* prefs = context.prefs ? context.prefs : session().sharedPrefs;
                        if (!prefs) failWith(l.polishSlashPrefsNotOpen());
                        const QString key = QStringLiteral("voiceModeEnabled");
                        const bool enabled = !prefs->getBool(key, false);
                        if (!prefs->setBool(key, enabled)) failWith(l.slashVoiceModeNotSaved());
                        rebuildChatScreen();
                        co_return shownResult(true, enabled ? l.slashVoiceModeEnabled() : l.slashVoiceModeDisabled());
                      });
  auto theme = themeCommand();
  theme.aliases = aliasList({"dark", "light"});
  list << theme;
  auto search = searchCommand();
  search.aliases = aliasList({"find", "f"});
  list << search;
  list << makeCommand("share", {}, &AppLocalizations::slashShareDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        if (messages().isEmpty()) co_return shownResult(false, l.slashNoMessagesToShare());
                        copyOut(context, l.slashShareHeader() + QStringLiteral("\n\n") + chatTranscript(false));
                        co_return shownResult(true, l.slashChatCopiedToShare());
                      });
  list << makeCommand("delete", aliasList({"del", "remove"}), &AppLocalizations::slashDeleteDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        if (messages().isEmpty() && !session().currentChatUuid)
                          co_return shownResult(false, l.slashNoChatToDelete());
                        if (replyRunning()) co_return shownResult(false, l.slashWaitForResponse());
                        const bool yes =
                            context.confirm &&
                            context.confirm(l.slashDeleteTitle(), l.slashDeleteQuestion(), l.slashDeleteAction());
                        if (!yes) co_return hiddenResult(false, l.slashDeleteCancelled());
                        if (replyRunning()) co_return shownResult(false, l.slashWaitForResponse());
                        deleteOpenChatFromStore();
                        messages().clear();
                        session().currentChatUuid.reset();
                        clearAttachmentContext();
                        rebuildChatScreen();
                        co_return shownResult(true, l.slashChatDeleted());
                      });
  list << makeCommand("rename", aliasList({"title"}), &AppLocalizations::slashRenameDescription,
                      [](SlashCommandContext context, QString args) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        const auto uuid = session().currentChatUuid;
                        if (!uuid) co_return shownResult(false, l.slashNoChatToRename());
                        QString title = args;
                        if (title.isEmpty()) {
                          const auto typed =
                              context.askText
                                  ? context.askText(l.slashRenameTitle(), l.slashRenameHint(), l.slashRenameAction())
                                  : std::nullopt;
                          if (!typed || typed->isEmpty()) co_return doneResult();
                          title = *typed;
                        }
                        auto& store = ChatListStore::instance();
                        if (store.firstIndexOf(*uuid) < 0) co_return shownResult(false, l.slashRenameNotFound());
                        if (!renameStoredChat(*uuid, title)) failWith(l.slashChatNotRenamed());
                        rebuildChatScreen();
                        co_return shownResult(true, l.slashChatRenamed(slashShownArgument(title)));
                      });
  list << makeCommand("stats", aliasList({"info", "status"}), &AppLocalizations::slashStatsDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        if (context.showStats) context.showStats(slashChatStats());
                        co_return doneResult();
                      });
  list << makeCommand("summarize", aliasList({"sum", "summary"}), &AppLocalizations::slashSummarizeDescription,
                      [](SlashCommandContext, QString args) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        const auto& s = session();
                        if (messages().isEmpty()) co_return shownResult(false, l.slashNoMessagesToSummarize());
                        if (!s.replyIdle) co_return shownResult(false, l.slashWaitForResponse());
                        if (!s.currentModelName) co_return shownResult(false, l.slashNoModelSelected());
                        // The prompt is handed back and sent as the person's own next message.
                        const QString prompt =
                            args.isEmpty() ? l.slashSummaryPrompt() : l.slashSummaryFocusPrompt(args);
                        co_return hiddenResult(true, QStringLiteral("__REGENERATE__:") + prompt);
                      });
  list << makeCommand("tutorial", aliasList({"guide", "help-guide", "tour"}),
                      &AppLocalizations::slashTutorialDescription,
                      [](SlashCommandContext context, QString) -> QCoro::Task<SlashCommandResult> {
                        if (!context.openTutorials) co_return notInThisBuild(QStringLiteral("tutorial"));
                        auto dialog = context.openTutorials();
                        const std::optional<QString> said = co_await std::move(dialog);
                        co_return said ? shownResult(true, *said) : doneResult();
                      });
  list << makeCommand("agent", {}, &AppLocalizations::slashAgentDescription,
                      [](SlashCommandContext context, QString args) -> QCoro::Task<SlashCommandResult> {
                        if (!context.openAgentSheet) co_return notInThisBuild(QStringLiteral("agent"));
                        auto sheet = context.openAgentSheet(args);
                        co_await std::move(sheet);
                        co_return doneResult();
                      });
  list << makeCommand("skill", aliasList({"sk"}), &AppLocalizations::slashSkillDescription,
                      [](SlashCommandContext context, QString args) -> QCoro::Task<SlashCommandResult> {
                        const AppLocalizations& l = AppLocalizations::current();
                        const QString query = args.trimmed();
                        if (query.isEmpty()) co_return shownResult(false, l.slashSkillUsage());
                        // A fresh registry: the folder as it is now, skills imported a moment ago included.
                        SkillRegistry registry;
                        registry.initialize();
                        const std::optional<Skill> skill = findSkillForCommand(registry, query);
                        if (!skill) co_return shownResult(false, l.slashSkillNotFound(slashShownArgument(query)));
                        if (!context.openSkillSheet) co_return notInThisBuild(QStringLiteral("skill"));
                        auto sheet = context.openSkillSheet(*skill);
                        co_await std::move(sheet);
                        co_return doneResult();
                      });
  list << makeCommand("image", {}, &AppLocalizations::slashImageDescription,
                      [](SlashCommandContext context, QString args) -> QCoro::Task<SlashCommandResult> {
                        if (!context.openImageStudio) co_return notInThisBuild(QStringLiteral("image"));
                        context.openImageStudio(args);
                        co_return doneResult();
                      });
  return list;
}

QList<SlashCommand> memorySlashCommands() {
  QList<SlashCommand> list;
  list << makeCommand("remember", aliasList({"pin"}), &AppLocalizations::slashRememberDescription,
                      [](SlashCommandContext, QString args) -> QCoro::Task<SlashCommandResult> {
                        const QString text = args.trimmed();
                        if (text.isEmpty())
                          co_return shownResult(false, AppLocalizations::current().slashRememberNeedsText());
                        auto adding = MemoryManager::instance().add(text, 1.0);
                        const auto fact = co_await std::move(adding);
                        const auto& l = AppLocalizations::current();
                        co_return fact ? shownResult(true, l.slashPinned(slashShownArgument(text)))
                                       : shownResult(false, l.slashMemoryNotSaved());
                      });
  list << makeCommand("forget", {}, &AppLocalizations::slashForgetDescription,
                      [](SlashCommandContext, QString args) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        const QString term = args.trimmed().toLower();
                        if (term.isEmpty()) co_return shownResult(false, l.slashForgetNeedsTerm());
                        auto& memory = MemoryManager::instance();
                        QStringList ids;
                        for (const auto& fact : memory.getCurrentFacts())
                          if (fact.content.toLower().contains(term)) ids << fact.id;
                        if (ids.isEmpty())
                          co_return shownResult(false, l.slashNoMemoryMatches(slashShownArgument(term)));
                        for (const auto& id : ids) memory.softDelete(id);
                        co_return shownResult(true, ids.size() == 1
                                                        ? l.slashForgotOne()
                                                        : l.slashForgotMany(QLocale().toString(ids.size())));
                      });
  list << makeCommand("recall", {}, &AppLocalizations::slashRecallDescription,
                      [](SlashCommandContext, QString args) -> QCoro::Task<SlashCommandResult> {
                        const auto& l = AppLocalizations::current();
                        const QString term = args.trimmed().toLower();
                        QStringList lines;
                        for (const auto& fact : MemoryManager::instance().getCurrentFacts()) {
                          if (!term.isEmpty() && !fact.content.toLower().contains(term)) continue;
                          if (lines.size() < 10) lines << QStringLiteral("• ") + fact.content;
                        }
                        if (lines.isEmpty())
                          co_return shownResult(true, term.isEmpty() ? l.slashNoMemoriesYet()
                                                                     : l.slashNothingMatches(slashShownArgument(term)));
                        co_return shownResult(true, lines.join(QLatin1Char('\n')));
                      });
  return list;
}

}  // namespace corvelle::app
