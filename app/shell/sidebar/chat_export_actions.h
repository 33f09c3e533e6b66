#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace corvelle::app {

// The file names offered for one chat ("corvelle-<slug>-<yyyy-MM-dd><ext>") and for all chats.
// The slug keeps ASCII letters, digits, "_", white space and "-", each blank made a "-";
// "chat" for a chat without a title.
QString chatExportSlug(const std::optional<QString>& title);
QString chatExportFileName(const std::optional<QString>& title, const QDate& date, const QString& extension);
QString allChatsExportFileName(const QDate& date);

// The Markdown document of every stored entry, numbered, in stored order.
QString allChatsMarkdown(const QStringList& entries, const QDateTime& now);
// A chat file that the chat import reads: a JSON array holding the entry's text as a string.
QByteArray chatJsonFile(const QString& entryText);

// A failed save or build as the person reads it: permission, space and read-only errors by
// name, anything else as `fallback`.
QString exportErrorMessage(const QString& error, const QString& fallback);

// The open chat's stored entry: the first whose uuid is `currentChatUuid`; none without one.
std::optional<QString> openChatEntry();

// Asks where to save (suggested name, type name such as "Markdown File", extension without
// the dot); the chosen path, or empty when cancelled. Tests replace it.
using SavePathPicker =
    std::function<QString(const QString& suggestedName, const QString& typeName, const QString& extension)>;
void setSavePathPickerForTesting(SavePathPicker picker);

// The seven ways out of the app for the open chat or all chats, as a sheet.
QCoro::Task<> showShareExportSheet(QWidget* context);

// The actions of the sheet; each reports its outcome in a snack bar over `context`.
enum class ExportAction { Share, Markdown, Pdf, Image, Json, Podcast, AllChats };
QCoro::Task<> runExportAction(QWidget* context, ExportAction action);

}  // namespace corvelle::app
