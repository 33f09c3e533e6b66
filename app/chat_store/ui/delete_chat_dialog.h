#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace corvelle::app {

// Confirms (when `askBeforeDeletion` is set or absent and `additionalCondition` holds) and deletes a
// chat with everything hung on it. `uuid` defaults to the open chat. Returns the deleted
// flag: true once the deletion was chosen (or needed no confirmation), also when
// `takeAction` is false and nothing is removed. `popSidebar` is called after a deletion when
// the caller shows the sidebar over the chat.
QCoro::Task<bool> deleteChatDialog(QWidget* context, std::function<void()> refresh,
                                   std::optional<QString> uuid = std::nullopt, std::function<void()> popSidebar = {},
                                   bool takeAction = true, std::optional<bool> additionalCondition = std::nullopt);

}  // namespace corvelle::app
