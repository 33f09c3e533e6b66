/*
 * Shows the sheet for exporting one wiki page or a whole wiki and carries out the choice made
 * there. An entry point wraps its page or store in a loader, and the loader is not run until a row
 * has been clicked. The pages are then awaited, turned into the chosen format by the wiki export
 * functions, and put on the clipboard or saved to a file. The calling widget can be destroyed
 * while these coroutines are suspended, so they hold it in a QPointer and test it after waiting.
 * Exceptions from loading, building or saving end in one handler that turns them into a message.
 */
#include "wiki/ui/wiki_share_sheet.h"

#include "l10n/localization.h"
#include "platform/atomic_file.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"
#include "wiki/wiki_export.h"

#include <QApplication>
#include <QClipboard>
#include <QCoroTimer>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace corvelle::app {

// The names serve twice: as object names of the sheet's rows, which the sheet's constructor
// compares again, and as the label logged with an export. Changing one here means changing that
// comparison too.
QString wikiShareActionName(WikiShareAction action) {
  switch (action) {
    case WikiShareAction::copy:
      return QStringLiteral("copy");
    case WikiShareAction::text:
      return QStringLiteral("text");
    case WikiShareAction::markdown:
      return QStringLiteral("markdown");
    case WikiShareAction::zip:
      return QStringLiteral("zip");
    case WikiShareAction::pdf:
      return QStringLiteral("pdf");
    case WikiShareAction::html:
      return QStringLiteral("html");
  }
  // Reached by a value outside the enum, for example a bad cast from an integer; the name is then
  // empty.
  return {};
}

namespace {

QPushButton* tile(QWidget* parent, WikiShareAction action, QStyle::StandardPixmap icon, const QString& title,
                  const QString& subtitle) {
  auto* row = new QPushButton(parent);
  // The constructor of WikiShareSheet finds the row's action again through this name.
  row->setObjectName(wikiShareActionName(action));
  row->setIcon(parent->style()->standardIcon(icon));
  row->setText(title + QLatin1Char('\n') + subtitle);
  // The visible text holds title and hint on two lines; a screen reader gets the title as the
  // name.
  row->setAccessibleName(title);
  row->setFlat(true);
  row->setStyleSheet(QStringLiteral("text-align: left; padding: 8px;"));
  return row;
}

// The hook is told first and does not depend on whether a snack bar can be shown for the context.
void say(QWidget* context, const WikiShareHooks& hooks, const QString& text) {
  if (hooks.notice) hooks.notice(text);
  SnackBar bar;
  bar.text = text;
  showSnackBarIfPossible(context, bar);
}

// The extension is what follows the last dot, so "Plan v1.2.pdf" gives "pdf" and the filter "PDF
// (*.pdf)". An empty result means the choice was cancelled.
QString pickPath(QWidget* context, const WikiShareHooks& hooks, const QString& fileName) {
  const QString ext = QFileInfo(fileName).suffix();
  if (hooks.pickPath) return hooks.pickPath(fileName, ext);
  return QFileDialog::getSaveFileName(context, QString(), QDir(QDir::homePath()).filePath(fileName),
                                      QStringLiteral("%1 (*.%2)").arg(ext.toUpper(), ext));
}

// Asks where to save and writes the file; false when the person cancelled.
bool deliver(QWidget* context, const WikiShareHooks& hooks, const QByteArray& bytes, const QString& fileName) {
  const QString path = pickPath(context, hooks, fileName);
  if (path.isEmpty()) return false;
  QString error;
  // The exception travels up to the handler in runWikiShareAction, which shows its text.
  if (!platform::writeFileAtomically(path, bytes, &error)) throw WikiError(error.toStdString());
  say(context, hooks, AppLocalizations::current().wikiSaved(QFileInfo(path).fileName()));
  return true;
}

}  // namespace

WikiShareSheet::WikiShareSheet(const QString& title, bool single, QWidget* parent) : QWidget(parent) {
  const auto& l = AppLocalizations::current();
  setObjectName(QStringLiteral("wikiShareSheet"));
  auto* outer = new QVBoxLayout(this);
  auto* heading = new QLabel(title, this);
  // A title is user text, so it must not be read as rich text when it holds tags.
  heading->setTextFormat(Qt::PlainText);
  heading->setObjectName(QStringLiteral("title"));
  heading->setWordWrap(true);
  heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
  // Room for two wrapped lines and 8 pixels: a line spacing of 22 gives 52. Longer titles are cut
  // there rather than pushing the rows down.
  heading->setMaximumHeight(heading->fontMetrics().lineSpacing() * 2 + 8);
  outer->addWidget(heading);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* list = new QVBoxLayout(body);
  list->setContentsMargins(0, 0, 0, 0);
  std::vector<QPushButton*> rows;
  // One page can be copied or saved as Markdown; several pages need an archive. PDF and HTML
  // follow in both cases, which makes four rows or three.
  if (single) {
    rows.push_back(tile(body, WikiShareAction::copy, QStyle::SP_FileDialogContentsView, l.wikiCopyMarkdown(),
                        l.wikiCopyMarkdownHint()));
    rows.push_back(
        tile(body, WikiShareAction::markdown, QStyle::SP_FileIcon, l.wikiMarkdownFile(), l.wikiMarkdownFileHint()));
  } else {
    rows.push_back(tile(body, WikiShareAction::zip, QStyle::SP_DirIcon, l.wikiMarkdownZip(), l.wikiMarkdownZipHint()));
  }
  rows.push_back(tile(body, WikiShareAction::pdf, QStyle::SP_FileDialogDetailedView, l.wikiPdf(),
                      single ? l.wikiPdfPageHint() : l.wikiPdfWikiHint()));
  rows.push_back(tile(body, WikiShareAction::html, QStyle::SP_DriveNetIcon, l.wikiHtml(),
                      single ? l.wikiHtmlPageHint() : l.wikiHtmlWikiHint()));
  for (QPushButton* row : rows) {
    list->addWidget(row);
    // The action comes back from the object name, with html as the fallback, so a new kind of row
    // needs its own branch here or it would export HTML.
    const WikiShareAction action = row->objectName() == QLatin1String("copy")       ? WikiShareAction::copy
                                   : row->objectName() == QLatin1String("markdown") ? WikiShareAction::markdown
                                   : row->objectName() == QLatin1String("zip")      ? WikiShareAction::zip
                                   : row->objectName() == QLatin1String("pdf")      ? WikiShareAction::pdf
                                                                                    : WikiShareAction::html;
    // The callback is looked up at the click, so it may be set after construction, as
    // showWikiShareSheet does.
    connect(row, &QPushButton::clicked, this, [this, action] {
      if (chosen) chosen(action);
    });
  }
  // The stretch takes the spare height and keeps the rows together at the top.
  list->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
}

QCoro::Task<> runWikiShareAction(QWidget* context, WikiShareAction action, WikiPageLoader loader, QString name,
                                 WikiShareHooks hooks) {
  QPointer<QWidget> guard(context);
  const auto& l = AppLocalizations::current();
  try {
    auto loading = loader();
    const std::vector<WikiPage> pages = co_await std::move(loading);
    if (!guard) co_return;
    // This has to come before the switch, where the single-page formats call front(), which is
    // undefined on an empty vector.
    if (pages.empty()) {
      say(context, hooks, l.wikiNothingToExport());
      co_return;
    }
    // Logged before anything is built or a path is asked for, so cancelled and failed exports
    // count as well.
    FirebaseAnalyticsManager::instance().logWikiExport(wikiShareActionName(action));
    switch (action) {
      case WikiShareAction::copy:
        // The raw Markdown is copied, wiki links included; the text form below flattens them.
        QApplication::clipboard()->setText(pages.front().content);
        say(context, hooks, l.wikiPageCopied());
        break;
      case WikiShareAction::text:  // no desktop form; the sheet never offers it here
        QApplication::clipboard()->setText(wikiShareText(pages.front().content));
        break;
      case WikiShareAction::markdown:
        deliver(context, hooks, pages.front().content.toUtf8(), wikiExportFileName(name, QStringLiteral("md")));
        break;
      case WikiShareAction::zip:
        deliver(context, hooks, buildWikiMarkdownZip(name, pages), wikiExportFileName(name, QStringLiteral("zip")));
        break;
      case WikiShareAction::pdf: {
        // The PDF is built on this thread: show the dialog first and let it paint.
        auto* progress = new QDialog(context ? context->window() : nullptr,
                                     Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        progress->setObjectName(QStringLiteral("wikiPdfProgress"));
        progress->setModal(true);
        auto* layout = new QVBoxLayout(progress);
        layout->addWidget(new QLabel(l.wikiPreparingPdf(), progress));
        progress->show();
        // Suspending hands control back to the event loop, which is what lets the dialog paint
        // before the build blocks this thread.
        auto painted = QCoro::sleepFor(std::chrono::milliseconds(50));
        co_await std::move(painted);
        QByteArray pdf;
        try {
          pdf = buildWikiPdf(name, pages);
        } catch (...) {
          // The modal dialog has to go on failure too, or it would stay over the window; the
          // rethrow lets the outer handler report the error.
          progress->deleteLater();
          throw;
        }
        progress->deleteLater();
        if (!guard) co_return;
        deliver(context, hooks, pdf, wikiExportFileName(name, QStringLiteral("pdf")));
        break;
      }
      case WikiShareAction::html:
        deliver(context, hooks, buildWikiHtml(name, pages).toUtf8(), wikiExportFileName(name, QStringLiteral("html")));
        break;
    }
  } catch (const std::exception& e) {
    // Export errors were stored with toStdString, which writes UTF-8, so they are read back as
    // UTF-8.
    if (guard) say(context, hooks, l.wikiExportFailed(QString::fromUtf8(e.what())));
  }
}

QCoro::Task<> showWikiShareSheet(QWidget* context, QString title, WikiPageLoader loader, bool single, QString name,
                                 WikiShareHooks hooks) {
  QPointer<QWidget> guard(context);
  // Title and mode are captured by value, so the builder does not depend on the coroutine's own
  // variables.
  SurfaceBuilder builder = [title, single](QDialog* surface) -> QWidget* {
    auto* sheet = new WikiShareSheet(title, single);
    // The action crosses the surface's result as an integer and is cast back after the wait.
    sheet->chosen = [surface](WikiShareAction action) { closeSurface(surface, int(action)); };
    sheet->setMinimumSize(380, single ? 320 : 260);
    return sheet;
  };
  // Tasks are bound before they are awaited (g++ 12 and temporaries in co_await).
  auto shown = showDesktopSheetOrDialog(context, builder);
  const QVariant result = co_await std::move(shown);
  // An invalid result means that no row was chosen; the loader is then never called.
  if (!guard || !result.isValid()) co_return;
  auto run = runWikiShareAction(context, WikiShareAction(result.toInt()), std::move(loader), std::move(name),
                                std::move(hooks));
  co_await std::move(run);
}

QCoro::Task<> showWikiPageShareSheet(QWidget* context, WikiPage page, WikiShareHooks hooks) {
  const QString title = AppLocalizations::current().wikiShareTitle(page.title);
  const QString name = page.title;
  // The lambda is itself a coroutine, so its captured page lives in the closure and not in the
  // coroutine frame. The loader must therefore outlive its task, which holds because
  // runWikiShareAction keeps it as a by-value parameter.
  WikiPageLoader loader = [page]() -> QCoro::Task<std::vector<WikiPage>> { co_return std::vector<WikiPage>{page}; };
  auto sheet = showWikiShareSheet(context, title, std::move(loader), true, name, std::move(hooks));
  co_await std::move(sheet);
}

QCoro::Task<> showWikiExportSheet(QWidget* context, WikiStore store, QString wiki, WikiShareHooks hooks) {
  const QString title = AppLocalizations::current().wikiExportTitle(wiki);
  // The store is read when the task runs, so the export holds the pages as they are after the
  // choice, not when the sheet opened.
  WikiPageLoader loader = [store, wiki]() -> QCoro::Task<std::vector<WikiPage>> { co_return store.pages(wiki); };
  auto sheet = showWikiShareSheet(context, title, std::move(loader), false, wiki, std::move(hooks));
  co_await std::move(sheet);
}

}  // namespace corvelle::app
