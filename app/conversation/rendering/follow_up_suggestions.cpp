/*
 * Offers up to three follow-up prompts for a reply, chosen by patterns in its text, and holds them
 * with that reply in one shared manager. Generating and clearing both go through `publish`, which
 * signals only a real change.
 */
#include "conversation/rendering/follow_up_suggestions.h"

#include "l10n/localization.h"
#include "platform/preferences.h"

#include <QRegularExpression>

namespace corvelle::app {

ChatSuggestionManager& ChatSuggestionManager::instance() {
  static ChatSuggestionManager manager;
  return manager;
}

void ChatSuggestionManager::clear() { publish({}, {}); }

void ChatSuggestionManager::publish(QStringList suggestions, QString reply) {
  if (suggestions == _current && reply == _reply) return;
  _current = std::move(suggestions);
  _reply = std::move(reply);
  Q_EMIT changed();
}

QCoro::Task<> ChatSuggestionManager::generateSuggestions(QString reply, QString userText) {
  if (!platform::Preferences::instance().getBool(QStringLiteral("showFollowUpSuggestions"), false)) {
    clear();
    co_return;
  }
  QStringList found = patternSuggestions(reply, userText);
  // Without suggestions the reply is dropped too, leaving the same state as `clear`.
  if (found.isEmpty()) reply.clear();
  publish(std::move(found), std::move(reply));
  co_return;
}

QStringList patternSuggestions(const QString& reply, const QString& userText) {
  Q_UNUSED(userText);
  if (reply.trimmed().isEmpty()) return {};
  const AppLocalizations& l = AppLocalizations::current();
  static const QRegularExpression fence(QStringLiteral("^\\s{0,3}(```|~~~)"), QRegularExpression::MultilineOption);
  static const QRegularExpression list(QStringLiteral("^\\s{0,3}([-*+]|\\d{1,3}[.)])\\s+\\S"),
                                       QRegularExpression::MultilineOption);
  QStringList out;
  if (fence.match(reply).hasMatch())
    out << l.conversationMsgSuggestExplainCode() << l.conversationMsgSuggestImproveCode();
  if (list.match(reply).hasMatch()) out << l.conversationMsgSuggestFirstPoint();
  // General prompts fill the places left: a reply with code but no list gets two code prompts and
  // the example one. With both code and a list, the specific prompts already make three and the
  // cut drops the general ones.
  for (const QString& general :
       {l.conversationMsgSuggestExample(), l.conversationMsgSuggestSimpler(), l.conversationMsgSuggestNextSteps()})
    if (!out.contains(general)) out << general;
  return out.mid(0, 3);
}

}  // namespace corvelle::app
