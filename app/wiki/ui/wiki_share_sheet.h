#pragma once

#include "wiki/wiki_store.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace corvelle::app {

// The ways a page or a wiki leaves the app, in the sheet's order. "Share as text" has no
// desktop form, so the desktop sheet never offers `text`.
enum class WikiShareAction { copy, text, markdown, zip, pdf, html };
QString wikiShareActionName(WikiShareAction action);

using WikiPageLoader = std::function<QCoro::Task<std::vector<WikiPage>>()>;

// Test hooks: `pickPath` (suggested file name, extension) answers the chosen path or empty
// for a cancel (default: a save dialog); `notice` receives every message shown.
struct WikiShareHooks {
  std::function<QString(const QString& fileName, const QString& extension)> pickPath;
  std::function<void(const QString&)> notice;
};

// The sheet's list: one row a way out; a click reports it through `chosen`.
class WikiShareSheet : public QWidget {
  Q_OBJECT
 public:
  WikiShareSheet(const QString& title, bool single, QWidget* parent = nullptr);
  std::function<void(WikiShareAction)> chosen;
};

// Opens the sheet and runs the chosen action; the pages are loaded only after a choice.
QCoro::Task<> showWikiShareSheet(QWidget* context, QString title, WikiPageLoader loader, bool single, QString name,
                                 WikiShareHooks hooks = {});
QCoro::Task<> showWikiPageShareSheet(QWidget* context, WikiPage page, WikiShareHooks hooks = {});
QCoro::Task<> showWikiExportSheet(QWidget* context, WikiStore store, QString wiki, WikiShareHooks hooks = {});

// Builds the chosen format and saves it (or copies the page); reports in a snack bar.
QCoro::Task<> runWikiShareAction(QWidget* context, WikiShareAction action, WikiPageLoader loader, QString name,
                                 WikiShareHooks hooks = {});

}  // namespace corvelle::app
