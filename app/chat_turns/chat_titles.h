#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace corvelle::app::sender {

// The stored messages of a chat, oldest first, without a leading system message; image
// messages become "<role inserted an image>". Throws "No chat UUID provided".
QList<QVariantMap> getHistoryString(const std::optional<QString>& chatUuid = std::nullopt);
// A title: the first words of the first user message (local, cloud, OpenAI-compatible), or
// the online server's answer (first five words when it is too slow), cleaned. Throws
// "No user message found".
QCoro::Task<QString> getTitleAi(QList<QVariantMap> history);
// Makes the title and stores it on the chat that was open when it started; never throws.
QCoro::Task<> setTitleAi(QList<QVariantMap> history);

// The pure parts.
QString titleFromFirstWords(const QString& firstUserMessage);
QString cleanServerTitle(const QString& raw);
QString firstFiveWords(const QString& firstUserMessage);

}  // namespace corvelle::app::sender
