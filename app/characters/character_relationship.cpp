/*
 * Makes, shortens and stores a brief note on how a roleplay stands, one per chat in the
 * preferences. generate() builds the request, awaits the model call it is given and passes the
 * reply through trimToLimit(). It stores nothing itself, so the result has to go to save() before
 * load() can find it.
 */
#include "characters/character_relationship.h"

#include "characters/character_card.h"
#include "platform/preferences.h"

#include <QDebug>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using ojson = nlohmann::ordered_json;

QString cutAtCodePoint(const QString& text, qsizetype limit) {
  if (limit <= 0) return QString();
  if (text.size() <= limit) return text;
  // The text is longer than the limit here, so at(limit) is in range. A surrogate pair is not
  // split: "a" followed by an emoji is 3 units, and a limit of 2 falls inside the emoji, so the
  // result is "a" alone.
  if (text.at(limit - 1).isHighSurrogate() && text.at(limit).isLowSurrogate()) --limit;
  return text.left(limit);
}

QString CharacterRelationshipStore::prefsKey(const QString& chatId) {
  return QStringLiteral("chat_") + chatId + QStringLiteral("_relationship");
}

std::optional<RelationshipSummary> CharacterRelationshipStore::load(const QString& chatId) {
  const auto stored = platform::Preferences::instance().getString(prefsKey(chatId));
  if (!stored) return std::nullopt;
  const auto json = ojson::parse(stored->toStdString(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  RelationshipSummary summary;
  // The epoch stands for an unknown time: it stays when the field is missing or its text is no
  // valid date. A field of the wrong JSON type, by contrast, rejects the whole note.
  summary.updatedAt = QDateTime::fromMSecsSinceEpoch(0);
  if (const auto it = json.find("text"); it != json.end()) {
    if (!it->is_string()) return std::nullopt;
    summary.text = QString::fromStdString(it->get<std::string>());
  }
  if (const auto it = json.find("turnsSummarized"); it != json.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    summary.turnsSummarized = it->get<qint64>();
  }
  if (const auto it = json.find("updatedAt"); it != json.end()) {
    if (!it->is_string()) return std::nullopt;
    const auto parsed = QDateTime::fromString(QString::fromStdString(it->get<std::string>()), Qt::ISODateWithMs);
    if (parsed.isValid()) summary.updatedAt = parsed;
  }
  return summary;
}

bool CharacterRelationshipStore::save(const QString& chatId, const RelationshipSummary& summary) {
  ojson json = ojson::object();
  json["text"] = summary.text.toStdString();
  json["turnsSummarized"] = summary.turnsSummarized;
  json["updatedAt"] = characterTimeText(summary.updatedAt).toStdString();
  return platform::Preferences::instance().setString(prefsKey(chatId), QString::fromStdString(json.dump()));
}

QString CharacterRelationshipSummarizer::buildPrompt(const QString& characterName, const QStringList& transcript,
                                                     const QString& userName) {
  return QStringLiteral(
             "Summarise this roleplay so it can be remembered later. Write at most 3 short sentences "
             "covering: who ") +
         userName + QStringLiteral(" is to ") + characterName +
         QStringLiteral(
             ", what has been established between them, and where the story currently stands. Write "
             "plain factual notes, not prose. No preamble.\n\n") +
         transcript.join(QLatin1Char('\n'));
}

QString CharacterRelationshipSummarizer::trimToLimit(const QString& text, const ReasoningStripper& stripReasoning) {
  // Without a stripper the trimmed text is taken as it is. A stripper that returns none leads to
  // an empty string, which generate() treats as no note.
  const auto stripped = stripReasoning ? stripReasoning(text.trimmed()) : std::optional<QString>(text.trimmed());
  if (!stripped) return QString();
  const QString answer = stripped->trimmed();
  if (answer.size() <= kMaxChars) return answer;
  QString piece = cutAtCodePoint(answer, kMaxChars);
  // Steps back to the last space so that no half word stays. If the limit were 10, "they met at
  // sea" would be cut to "they met a" and then to "they met". Text with no space keeps the plain
  // cut.
  const qsizetype blank = piece.lastIndexOf(QLatin1Char(' '));
  if (blank > 0) piece = piece.left(blank);
  return piece.trimmed();
}

// The arguments are taken by value because the coroutine can outlive the caller's variables while
// it waits. A missing call, an empty reply and a thrown std::exception all end as none, and only
// the exception is logged.
QCoro::Task<std::optional<RelationshipSummary>> CharacterRelationshipSummarizer::generate(
    qint64 assistantCount, QString characterName, QStringList transcript, QString userName, SummariseCall call,
    ReasoningStripper stripReasoning) {
  if (!call) co_return std::nullopt;
  try {
    auto asking = call(buildPrompt(characterName, transcript, userName));
    const QString answer = co_await std::move(asking);
    const QString text = trimToLimit(answer, stripReasoning);
    if (text.isEmpty()) co_return std::nullopt;
    co_return RelationshipSummary{text, assistantCount, QDateTime::currentDateTime()};
  } catch (const std::exception& e) {
    qWarning().noquote() << "Characters: no relationship note -" << e.what();
  }
  co_return std::nullopt;
}

}  // namespace corvelle::app
