#pragma once

#include "chat_turns/chat_turn.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <nlohmann/json_fwd.hpp>

namespace corvelle::app {

// One message of the server history.
struct ServerChatMessage {
  QString role;  // "system", "user" or "assistant"
  QString content;
  QStringList images;  // base64

  nlohmann::ordered_json toJson() const;
  QVariantMap toVariant() const;
  static ServerChatMessage fromVariant(const QVariantMap& map);
};

namespace online_server_turn {

// The server's view of the open chat: the system message (unless "useSystem" is false), then
// the text messages oldest first, replies as "assistant"; images ride on the next older text
// message and those older than every text stay in sender::images(). Any
// "data:image/*;base64," image is decoded; an unreadable image file is skipped.
QCoro::Task<QList<ServerChatMessage>> getHistory(std::optional<QString> addToSystem, QString text);

// The online-server back end (after the dispatcher's guards).
QCoro::Task<QString> sendOnline(TurnRequest request);

// The continuation of an online reply cut off by the app going to the background.
QCoro::Task<QString> resumeOnline(TurnView view, QVariantList history, QString messageId, QString userMessage,
                                  QString partialText);

bool isVisionCapableModel(const std::optional<QString>& modelName);
QString visionErrorMessage(const QString& modelName, bool visionCapable);

}  // namespace online_server_turn

}  // namespace corvelle::app
