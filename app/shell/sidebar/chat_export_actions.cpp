/*
 * Turns the open chat, or the whole stored list, into a file, clipboard content or a podcast
 * screen. showShareExportSheet() maps the clicked row to an action, and runExportAction() fetches
 * the stored entry and does the work. File formats meet in saveFileFlow(), which asks for a path,
 * writes, and offers to open the result; it reports failure by throwing, and the calling case
 * turns the exception into a message. Text formats are built from the stored entry, while the
 * image and the podcast use the live message list.
 */
#include "shell/sidebar/chat_export_actions.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "export/chat_pdf_export.h"
#include "export/markdown_export.h"
#include "export/ui/chat_image_card.h"
#include "export/ui/screen_podcast_export.h"
#include "l10n/localization.h"
#include "platform/atomic_file.h"
#include "shell/themes/app_theme.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/file_opener.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

// A snack bar with an action stays about a minute: the host closes every snack bar by time.
constexpr int kActionSnackMs = 60000;

// An empty function here means that the real file dialog is used. Keeping it in a static local
// builds it on first use.
SavePathPicker& testPicker() {
  static SavePathPicker picker;
  return picker;
}

// Returns an empty path when the person cancels. The filter is put together from both names:
// "Markdown File" and "md" give "Markdown File (*.md)".
QString pickSavePath(QWidget* context, const QString& name, const QString& typeName, const QString& extension) {
  if (testPicker()) return testPicker()(name, typeName, extension);
  const QString filter = typeName + QStringLiteral(" (*.") + extension + QLatin1Char(')');
  return QFileDialog::getSaveFileName(context ? context->window() : nullptr, QString(), name, filter);
}

void say(QWidget* context, const QString& text, int ms = 4000) {
  showSnackBarIfPossible(context, SnackBar{text, ms, {}, {}});
}

// Saves `bytes` where the person picks and offers to open the file. Throws the write's error.
bool saveFileFlow(QWidget* context, const QByteArray& bytes, const QString& name, const QString& typeName,
                  const QString& extension, const QString& success) {
  const QString path = pickSavePath(context, name, typeName, extension);
  // Cancelling is not an error: nothing is written, nothing is said, and the result is false.
  if (path.isEmpty()) return false;
  QString error;
  // The writer's own text is passed on unchanged, because exportErrorMessage() searches it for
  // phrases such as "no space". The path is named only when the writer gave no text.
  if (!platform::writeFileAtomically(path, bytes, &error))
    throw std::runtime_error((error.isEmpty() ? QStringLiteral("could not write ") + path : error).toStdString());
  // The snack bar's action can be used up to a minute later, so it holds a guarded pointer and its
  // own copy of the path.
  QPointer<QWidget> guard(context);
  showSnackBarIfPossible(context, SnackBar{success, kActionSnackMs, AppLocalizations::current().sidebarOpen(),
                                           [guard, path]() { openFileOrSay(guard, path); }});
  return true;
}

// Unreadable JSON, a missing title and an empty title all come out as an empty string, so the
// image and podcast cases can choose their default title with a single test.
QString entryTitle(const QString& entry) {
  auto decoded = decodeJsonObject(entry);
  return decoded ? textMember(*decoded, "title").value_or(QString()) : QString();
}

// Keeps "no title" apart from "empty title", which matters for file names: only the first becomes
// "chat" in chatExportSlug().
std::optional<QString> entryTitleOrNone(const QString& entry) {
  auto decoded = decodeJsonObject(entry);
  return decoded ? textMember(*decoded, "title") : std::nullopt;
}

}  // namespace

// Handing in an empty picker brings the file dialog back.
void setSavePathPickerForTesting(SavePathPicker picker) { testPicker() = std::move(picker); }

// Drops unwanted characters first and turns blanks into dashes second. "Plan: été 2" loses the
// colon and both accented letters, becomes "Plan t 2" and ends as "Plan-t-2". A title made up
// wholly of dropped characters gives an empty slug, not "chat".
QString chatExportSlug(const std::optional<QString>& title) {
  const QString source = title.value_or(QStringLiteral("chat"));
  QString slug;
  for (const QChar c : source) {
    const char16_t u = c.unicode();
    // The ranges are spelled out because QChar's own letter test would also accept letters outside
    // ASCII.
    const bool ascii = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    if (ascii || u == '_' || u == '-' || c.isSpace()) slug += c;
  }
  // Neighbouring blanks are not merged: "a & b" loses the "&", keeps both blanks and ends as
  // "a--b".
  slug.replace(QLatin1Char(' '), QLatin1Char('-'));
  return slug;
}

// `extension` includes its dot here, unlike the one given to saveFileFlow(). The title "My Chat"
// with ".md" gives "corvelle-My-Chat-", then the date, then ".md".
QString chatExportFileName(const std::optional<QString>& title, const QDate& date, const QString& extension) {
  return QStringLiteral("corvelle-") + chatExportSlug(title) + QLatin1Char('-') +
         date.toString(QStringLiteral("yyyy-MM-dd")) + extension;
}

QString allChatsExportFileName(const QDate& date) {
  return QStringLiteral("corvelle-all-chats-") + date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".md");
}

// The time is a parameter and not read inside, so the export line depends only on what the caller
// passes.
QString allChatsMarkdown(const QStringList& entries, const QDateTime& now) {
  QString out;
  out += QStringLiteral("# Corvelle - All Chats Export\n\n");
  // The date is formatted in English whatever the app's language, to match the fixed English
  // headings around it.
  out += QStringLiteral("**Exported on**: ") +
         QLocale(QLocale::English).toString(now, QStringLiteral("MMMM d, yyyy h:mm AP")) + QLatin1Char('\n');
  out += QStringLiteral("**Total Chats**: ") + QString::number(entries.size()) + QLatin1Char('\n');
  out += QStringLiteral("\n---\n\n");
  for (int i = 0; i < entries.size(); ++i) {
    const QString& entry = entries.at(i);
    // An entry that cannot be decoded still gets its number and the heading "Untitled Chat", so
    // the numbering agrees with the total given at the top.
    auto decoded = decodeJsonObject(entry);
    const auto title = decoded ? textMember(*decoded, "title") : std::nullopt;
    const auto uuid = decoded ? textMember(*decoded, "uuid") : std::nullopt;
    out += QStringLiteral("## Chat %1: ").arg(i + 1) + title.value_or(QStringLiteral("Untitled Chat")) +
           QStringLiteral("\n\n");
    // One entry at a time: rendering the whole list for each chat would be quadratic.
    out += chatToMarkdown(QStringList{entry}, uuid) + QLatin1Char('\n');
    out += QStringLiteral("\n---\n\n");
  }
  return out;
}

// The entry goes in as one string and is not parsed, so its quotes are escaped in the file: the
// entry {"a":1} is written as ["{\"a\":1}"].
QByteArray chatJsonFile(const QString& entryText) {
  nlohmann::ordered_json file = nlohmann::ordered_json::array();
  file.push_back(toStd(entryText));
  return QByteArray::fromStdString(file.dump());
}

// Recognises an error by its words or by its number, ignoring case, and the first match wins. "No
// space left on device" is lower-cased, fails the permission test and matches "no space". A
// message with neither the words nor the number gets the fallback.
QString exportErrorMessage(const QString& error, const QString& fallback) {
  const QString e = error.toLower();
  if (e.contains(QLatin1String("permission denied")) || e.contains(QLatin1String("errno = 13")))
    return AppLocalizations::current().sidebarErrorPermission();
  if (e.contains(QLatin1String("no space")) || e.contains(QLatin1String("errno = 28")))
    return AppLocalizations::current().sidebarErrorNoSpace();
  if (e.contains(QLatin1String("read-only")) || e.contains(QLatin1String("errno = 30")))
    return AppLocalizations::current().sidebarErrorReadOnly();
  return fallback;
}

// A chat that is open but not in the stored list gives the same empty result as no open chat at
// all.
std::optional<QString> openChatEntry() {
  const auto uuid = session().currentChatUuid;
  if (!uuid) return std::nullopt;
  auto& store = ChatListStore::instance();
  const int index = store.firstIndexOf(*uuid);
  if (index < 0) return std::nullopt;
  return store.entryAt(index);
}

// The entry, the uuid and the date are read once at the start, and the chosen case works from
// those copies.
QCoro::Task<> runExportAction(QWidget* context, ExportAction action) {
  QPointer<QWidget> guard(context);
  const QDate today = QDate::currentDate();
  const auto& l10n = AppLocalizations::current();
  const auto entry = openChatEntry();
  const bool needsChat = action != ExportAction::AllChats;
  // This check is what allows the single-chat cases below to dereference the entry. The all-chats
  // case passes it without one and must not touch `entry`.
  if (needsChat && !entry) {
    // Sharing too: without an open chat there is nothing of the person's choosing to share.
    if (action != ExportAction::Podcast) say(context, AppLocalizations::current().sidebarChatNotFound());
    co_return;
  }
  const auto uuid = session().currentChatUuid;
  switch (action) {
    case ExportAction::Share: {
      // No share sheet on this desktop: the Markdown goes to the clipboard.
      QApplication::clipboard()->setText(chatToMarkdown(QStringList{*entry}, uuid));
      say(context, AppLocalizations::current().sidebarChatCopied());
      co_return;
    }
    case ExportAction::Markdown:
      // Building the text and saving it share one try block, so a failure in either reaches the
      // person as a message and does not leave the coroutine as an exception.
      try {
        const QString markdown = chatToMarkdown(QStringList{*entry}, uuid);
        saveFileFlow(context, markdown.toUtf8(), chatExportFileName(entryTitleOrNone(*entry), today, ".md"),
                     l10n.sidebarMarkdownFile(), QStringLiteral("md"), l10n.sidebarExportedMarkdown());
      } catch (const std::exception& e) {
        say(context, exportErrorMessage(QString::fromUtf8(e.what()), l10n.sidebarErrorMarkdown()));
      }
      co_return;
    case ExportAction::Pdf:
      try {
        ChatPdfOptions options;
        options.specificChatUuid = uuid;
        const ChatPdfResult pdf = chatToPdf(QStringList{*entry}, options);
        // A failed build is thrown so that it takes the same way to the message as a failed write.
        if (!pdf.ok) throw std::runtime_error(pdf.error.toStdString());
        saveFileFlow(context, pdf.pdf, chatExportFileName(entryTitleOrNone(*entry), today, ".pdf"),
                     l10n.sidebarPdfFile(), QStringLiteral("pdf"), l10n.sidebarExportedPdf());
      } catch (const std::exception& e) {
        say(context, exportErrorMessage(QString::fromUtf8(e.what()), l10n.sidebarErrorPdf()));
      }
      co_return;
    case ExportAction::Image: {
      QString title = entryTitle(*entry);
      if (title.isEmpty()) title = l10n.shellDefaultImageTitle();
      const bool dark = AppTheme::current().dark;
      QString writeError;
      // Drawn from the live messages in the current light or dark look. The person is not asked
      // for a path: the card returns the path of its picture file, or nothing on failure.
      const auto path = ChatImageCard::exportAsImage(messages(), title, dark, user().id, &writeError);
      if (!path) {
        // An empty error text is reported as a picture that could not be drawn; otherwise the
        // writer's text goes into the message.
        say(context, l10n.sidebarErrorImage(writeError.isEmpty() ? l10n.sidebarImageNotDrawn() : writeError));
        co_return;
      }
      // No share sheet on this desktop: the picture goes to the clipboard, its file one tap away.
      QApplication::clipboard()->setImage(QImage(*path));
      // The snack bar's action opens the folder that holds the picture, not the picture itself.
      const QString folder = QFileInfo(*path).absolutePath();
      showSnackBarIfPossible(
          context, SnackBar{l10n.sidebarImageCopied(), 4000, l10n.sidebarShowFile(),
                            [guard = QPointer<QWidget>(context), folder]() { openFileOrSay(guard, folder); }});
      co_return;
    }
    case ExportAction::Json:
      try {
        saveFileFlow(context, chatJsonFile(*entry), chatExportFileName(entryTitleOrNone(*entry), today, ".json"),
                     l10n.sidebarJsonFile(), QStringLiteral("json"), l10n.sidebarExportedJson());
      } catch (const std::exception& e) {
        say(context, exportErrorMessage(QString::fromUtf8(e.what()), l10n.sidebarErrorJson()));
      }
      co_return;
    case ExportAction::Podcast: {
      QString title = entryTitle(*entry);
      if (title.isEmpty()) title = l10n.shellDefaultPodcastTitle();
      const QList<ChatMessage> list = messages();
      const QString userId = user().id;
      // Captures copies, so the podcast screen is built from the chat as it was when the action
      // was chosen, even if the session changes afterwards.
      SurfaceBuilder builder = [title, list, userId](QDialog*) -> QWidget* {
        return new ScreenPodcastExport(title, list, userId);
      };
      auto pushed = Navigator::of(context).push(builder);
      co_await std::move(pushed);
      co_return;
    }
    case ExportAction::AllChats: {
      const QStringList entries = ChatListStore::instance().entries();
      // Without this test an empty store would yield a document with a heading and no chats.
      if (entries.isEmpty()) {
        say(context, l10n.sidebarNoChatsToExport());
        co_return;
      }
      try {
        const QString document = allChatsMarkdown(entries, QDateTime::currentDateTime());
        saveFileFlow(context, document.toUtf8(), allChatsExportFileName(today), l10n.sidebarMarkdownFile(),
                     QStringLiteral("md"), l10n.sidebarChatsExported(int(entries.size())));
      } catch (const std::exception& e) {
        // Here the error text goes into the message as it is, without the translation by
        // exportErrorMessage() that the single-chat files use.
        say(context, l10n.sidebarErrorAllChats(QString::fromUtf8(e.what())));
      }
      co_return;
    }
  }
}

// The sheet hands back only a row index, and the same `rows` list turns it into an action, so rows
// can be added or reordered in that one list.
QCoro::Task<> showShareExportSheet(QWidget* context) {
  struct Row {
    QString label;
    // Points to a string literal, which outlives every copy of the row.
    const char* name;
    ExportAction action;
  };
  const auto& l10n = AppLocalizations::current();
  const QList<Row> rows = {
      {l10n.sidebarShareChat(), "exportShare", ExportAction::Share},
      {l10n.sidebarExportMarkdown(), "exportMarkdown", ExportAction::Markdown},
      {l10n.sidebarExportPdf(), "exportPdf", ExportAction::Pdf},
      {l10n.sidebarShareImage(), "exportImage", ExportAction::Image},
      {l10n.sidebarExportJson(), "exportJson", ExportAction::Json},
      {l10n.sidebarExportPodcast(), "exportPodcast", ExportAction::Podcast},
      {l10n.sidebarExportAllChats(), "exportAllChats", ExportAction::AllChats},
  };
  SurfaceBuilder builder = [rows](QDialog* surface) -> QWidget* {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("shareExportSheet"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    for (int i = 0; i < rows.size(); ++i) {
      // Sets the export of all chats apart from the rows that concern the open chat.
      if (rows[i].action == ExportAction::AllChats) {
        auto* line = new QFrame(page);
        line->setFrameShape(QFrame::HLine);
        column->addWidget(line);
      }
      auto* button = new QPushButton(rows[i].label, page);
      button->setObjectName(QString::fromUtf8(rows[i].name));
      button->setMinimumHeight(38);
      QObject::connect(button, &QPushButton::clicked, surface, [surface, i]() { closeSurface(surface, i); });
      column->addWidget(button);
    }
    column->addSpacing(8);
    page->setMinimumWidth(320);
    // The surface scrolls its content: it is sized here, or it opens at a scroll area's size.
    const QSize want = page->sizeHint().expandedTo(page->minimumSize());
    // Leaves a margin around the content and caps the height: a page of 320 by 400 gives a surface
    // of at least 344 by 408, while one 700 high gives 640 and scrolls.
    surface->setMinimumSize(want.width() + 24, std::min(want.height() + 8, 640));
    return page;
  };
  QPointer<QWidget> guard(context);
  auto shown = showDesktopSheetOrDialog(context, builder);
  const QVariant chosen = co_await std::move(shown);
  // An invalid value means that the sheet was closed without a choice.
  if (!guard || !chosen.isValid()) co_return;
  auto run = runExportAction(guard, rows.at(chosen.toInt()).action);
  co_await std::move(run);
}

}  // namespace corvelle::app
