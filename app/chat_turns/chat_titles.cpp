/*
 * Makes a title for a chat and writes it into that chat's stored entry. setTitleAi notes the open
 * chat's uuid, awaits getTitleAi and then looks the chat up again in the store. getTitleAi chooses
 * by inference mode between a title built from the first user message and one request to the
 * online server, whose answer goes through cleanServerTitle. getHistoryString reads a stored entry
 * back as a message list, the same shape that getTitleAi takes.
 */
#include "chat_turns/chat_titles.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/online_server_client.h"
#include "chat_turns/turn_dispatch.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <cmath>

namespace corvelle::app::sender {

using ojson = nlohmann::ordered_json;

namespace {

// Matched against lowercased words, so every entry must be lowercase. Only a leading run is
// skipped; a filler later in the title stays.
const QStringList kFillers = {
    QStringLiteral("can"),  QStringLiteral("could"), QStringLiteral("would"), QStringLiteral("please"),
    QStringLiteral("help"), QStringLiteral("me"),    QStringLiteral("you"),   QStringLiteral("i"),
    QStringLiteral("how"),  QStringLiteral("do"),    QStringLiteral("does"),  QStringLiteral("what"),
    QStringLiteral("when"), QStringLiteral("where"), QStringLiteral("why"),   QStringLiteral("is"),
    QStringLiteral("are"),  QStringLiteral("the"),   QStringLiteral("a"),     QStringLiteral("an")};

const QString kTitleInstructions = QStringLiteral(
    "Generate a three to six word title for the conversation provided by the user. If an object or person is very "
    "important in the conversation, put it in the title as well; keep the focus on the main subject. You must not put "
    "the assistant in the focus and you must not put the word 'assistant' in the title! Do preferably use title case. "
    "Use a formal tone, don't use dramatic words, like 'mystery' Use spaces between words, do not use camel case! You "
    "must not use markdown or any other formatting language! You must not use emojis or any other symbols! You must "
    "not use general clauses like 'assistance', 'help' or 'session' in your title! \n\n"
    "~~User Introduces Themselves~~ -> User Introduction\n"
    "~~User Asks for Help with a Problem~~ -> Problem Help\n"
    "~~User has a _**big**_ Problem~~ -> Big Problem");

// Splits at spaces only and drops the empty pieces that double spaces leave. A tab or line break
// stays inside its word.
QStringList words(const QString& text) {
  QStringList out;
  for (const QString& w : text.split(QLatin1Char(' '))) {
    if (!w.isEmpty()) out.append(w);
  }
  return out;
}

// Stops at the first user message even when its content is empty; later ones are not tried, and
// getTitleAi then throws.
QString firstUserMessage(const QList<QVariantMap>& history) {
  for (const auto& message : history) {
    if (message.value(QStringLiteral("role")).toString() == QLatin1String("user"))
      return message.value(QStringLiteral("content")).toString();
  }
  return QString();
}

}  // namespace

// Without an argument the open chat is used. An unknown chat, or one whose messages cannot be
// read, gives an empty list rather than an exception.
QList<QVariantMap> getHistoryString(const std::optional<QString>& chatUuid) {
  const std::optional<QString> uuid = chatUuid ? chatUuid : session().currentChatUuid;
  if (!uuid) throw std::runtime_error("No chat UUID provided");
  auto& store = ChatListStore::instance();
  for (int i = 0; i < store.count(); ++i) {
    const auto& info = store.infoAt(i);
    if (!info.decoded || info.uuid != *uuid) continue;
    const QVariant entry = QJsonDocument::fromJson(store.entryAt(i).toUtf8()).toVariant();
    const QVariant messagesValue = entry.toMap().value(QStringLiteral("messages"));
    QVariantList list;
    // The messages may be stored as a JSON array or as a string that itself holds JSON, so the
    // string form is decoded a second time.
    if (messagesValue.typeId() == QMetaType::QString) {
      const QVariant decoded = QJsonDocument::fromJson(messagesValue.toString().toUtf8()).toVariant();
      if (decoded.typeId() != QMetaType::QVariantList) continue;
      list = decoded.toList();
    } else if (messagesValue.typeId() == QMetaType::QVariantList) {
      list = messagesValue.toList();
    } else {
      continue;
    }
    QList<QVariantMap> history;
    for (const auto& item : list) history.append(item.toMap());
    if (!history.isEmpty() && history.first().value(QStringLiteral("role")).toString() == QLatin1String("system"))
      history.removeFirst();
    for (auto& message : history) {
      if (message.value(QStringLiteral("type")).toString() != QLatin1String("image")) continue;
      QString role = message.value(QStringLiteral("role")).toString();
      if (role.isEmpty()) role = QStringLiteral("user");
      // The whole map is replaced, so the image's own content and other fields are dropped and
      // only role and content remain. A message without a role becomes "<user inserted an image>".
      message =
          QVariantMap{{QStringLiteral("role"), role},
                      {QStringLiteral("content"), QStringLiteral("<") + role + QStringLiteral(" inserted an image>")}};
    }
    return history;
  }
  return {};
}

// For example "Can you help me fix my bike, please?" loses its punctuation, then the leading "Can
// you help me", and becomes "Fix My Bike Please".
QString titleFromFirstWords(const QString& firstUserMessage) {
  QString text = firstUserMessage.trimmed();
  for (const QChar c : QStringLiteral("?!.,;:")) text.remove(c);
  const QStringList all = words(text);
  qsizetype start = 0;
  while (start < all.size() && kFillers.contains(all[start].toLower())) ++start;
  QStringList chosen = all.mid(start, 6);
  // A message made of fillers alone, such as "How are you?", leaves nothing after the skip, so its
  // first words are used as they are: "How Are You".
  if (chosen.isEmpty()) chosen = all.mid(0, 5);
  QStringList titled;
  // The rest of each word is lowercased, so "NASA" becomes "Nasa".
  for (const QString& w : words(chosen.join(QLatin1Char(' ')))) titled.append(w.left(1).toUpper() + w.mid(1).toLower());
  return titled.join(QLatin1Char(' '));
}

// Keeps fillers, capitals and punctuation; getTitleAi cleans the result afterwards.
QString firstFiveWords(const QString& firstUserMessage) {
  return words(firstUserMessage.trimmed()).mid(0, 5).join(QLatin1Char(' '));
}

// For example "Title: "Bike Repair"" splits into two parts at the colon, keeps the second, loses
// the quotes and is trimmed to "Bike Repair".
QString cleanServerTitle(const QString& raw) {
  QString title = raw;
  title.replace(QLatin1Char('\n'), QLatin1Char(' '));
  const QStringList parts = title.split(QLatin1Char(':'));
  // Exactly one colon marks the text before it as a label to drop. With two or more colons all the
  // parts stay, and only the colons are removed below.
  if (parts.size() == 2) title = parts[1];
  for (const QChar c : QStringLiteral("\"'*_.,!?:;()[]{}")) title.remove(c);
  static const QRegularExpression tags(QStringLiteral("<.*?>"), QRegularExpression::DotMatchesEverythingOption);
  // Only the tags go; text between an opening and a closing tag stays. Runs of spaces are
  // collapsed after this, since the removals can leave new gaps.
  title.remove(tags);
  while (title.contains(QStringLiteral("  "))) title.replace(QStringLiteral("  "), QStringLiteral(" "));
  return title.trimmed();
}

// Apart from the server timeout, which is handled here, errors from the awaited calls pass to the
// caller; setTitleAi turns them into no change of title.
QCoro::Task<QString> getTitleAi(QList<QVariantMap> history) {
  auto resolving = InferenceManager::instance().getActiveMode();
  const InferenceMode mode = co_await std::move(resolving);
  const QString first = firstUserMessage(history);
  if (first.isEmpty()) throw std::runtime_error("No user message found");
  bool heuristic = mode == InferenceMode::Offline || mode == InferenceMode::Cloud;
  if (!heuristic) {
    auto choosing = TurnDispatch::instance().backendFor(mode);
    heuristic = (co_await std::move(choosing)) == TurnBackend::OpenAICompatible;
  }
  if (heuristic) {
    // Local and cloud titles come from the words themselves; an OpenAI-compatible server's too,
    // cleaned like a server's answer.
    QString title = titleFromFirstWords(first);
    if (mode != InferenceMode::Offline && mode != InferenceMode::Cloud) title = cleanServerTitle(title);
    co_return title.trimmed();
  }
  OnlineChatTarget target = online_server_client::sessionTarget();
  double multiplier = 1.0;
  if (platform::Preferences::isOpen())
    multiplier = platform::Preferences::instance().getDouble(QStringLiteral("timeoutMultiplier"), 1.0);
  // Ten seconds times the multiplier, rounded to whole seconds and at least one: 1.25 gives 12.5,
  // rounded to 13, so 13000 ms, while 0.04 gives 0.4, rounded to 0 and raised to 1000 ms.
  target.gapTimeout = std::chrono::milliseconds(std::max<qint64>(1, std::llround(10.0 * multiplier)) * 1000);
  ojson historyJson = ojson::array();
  for (const auto& message : history) {
    ojson m = ojson::object();
    // Each value is flattened to a string, so a nested map arrives as an empty string.
    for (auto it = message.cbegin(); it != message.cend(); ++it)
      m[it.key().toStdString()] = it.value().toString().toStdString();
    historyJson.push_back(m);
  }
  ojson messagesJson = ojson::array();
  messagesJson.push_back(ojson{{"role", "system"}, {"content", kTitleInstructions.toStdString()}});
  // The whole conversation travels as one user message, so its own roles are not read as turns of
  // this request.
  messagesJson.push_back(ojson{{"role", "user"}, {"content", "```\n" + historyJson.dump() + "\n```"}});
  const QByteArray body = online_server_client::chatBody(session().currentModelName.value_or(QString()), messagesJson,
                                                         false, std::nullopt, online_server_client::keepAliveSeconds());
  QString title;
  try {
    auto asking = online_server_client::chatOnce(target, body);
    const ojson reply = co_await std::move(asking);
    // A reply without a text in message.content leaves the title empty instead of throwing.
    if (const auto m = reply.find("message"); m != reply.end() && m->is_object()) {
      if (const auto c = m->find("content"); c != m->end() && c->is_string())
        title = QString::fromStdString(c->get<std::string>());
    }
  } catch (const OnlineServerTimeout&) {
    title = firstFiveWords(first);
  }
  co_return cleanServerTitle(title);
}

QCoro::Task<> setTitleAi(QList<QVariantMap> history) {
  // Read before the first await, because the open chat can change while the title is being made.
  const std::optional<QString> uuid = session().currentChatUuid;
  if (!uuid) co_return;
  QString title;
  try {
    auto making = getTitleAi(std::move(history));
    title = co_await std::move(making);
  } catch (const std::exception&) {
    co_return;
  }
  // The title goes to the chat it was made for, even when another chat is open by now.
  auto& store = ChatListStore::instance();
  // The position is looked up only now, since the list may have changed during the await. A chat
  // deleted meanwhile gives a negative index and nothing is written.
  const int at = store.firstIndexOf(*uuid);
  if (at < 0) co_return;
  // Parsing without exceptions yields a discarded value for bad JSON, and such an entry is left
  // untouched. The ordered type keeps the other keys in their stored order.
  ojson entry = ojson::parse(store.entryAt(at).toStdString(), nullptr, false);
  if (entry.is_discarded() || !entry.is_object()) co_return;
  entry["title"] = title.toStdString();
  store.replaceAt(at, QString::fromStdString(entry.dump()));
}

}  // namespace corvelle::app::sender
