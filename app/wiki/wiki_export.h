#pragma once

#include "wiki/wiki_store.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace corvelle::app {

// Exports of one page or a whole wiki: one self-contained HTML file, a zip of Markdown files
// whose [[links]] name the exported files, a PDF, and plain text. `name` is the page title or
// the wiki's folder name; `pages` come in the order WikiStore::pages gives them. Failures
// throw WikiError.
QString buildWikiHtml(const QString& name, const std::vector<WikiPage>& pages);
QByteArray buildWikiMarkdownZip(const QString& name, const std::vector<WikiPage>& pages);
QByteArray buildWikiPdf(const QString& name, const std::vector<WikiPage>& pages);
QString wikiPdfMarkdown(const WikiPage& page);
QString wikiShareText(const QString& content);
QString wikiExportFileName(const QString& name, const QString& extension);

// The pieces, exposed for tests.
namespace wiki_export {
QString fileStem(const QString& text);
QStringList uniqueStems(const std::vector<WikiPage>& pages);
QStringList anchors(const std::vector<WikiPage>& pages);
// Loose key of each title, then of each file name, to the value of the first page that has it.
QHash<QString, QString> resolver(const std::vector<WikiPage>& pages, const QStringList& values);
QString withHeading(const WikiPage& page);
QString outsideFences(const QString& text, const std::function<QString(const QString&)>& transform);
// `transform` applied to each stretch of `text` outside fenced code blocks and inline code
// spans; code is copied as it is.
QString outsideCode(const QString& text, const std::function<QString(const QString&)>& transform);
QString flattenLinks(const QString& text);
// Today's date in the footer; tests fix it.
void setExportDateForTesting(const QString& isoDate);
}  // namespace wiki_export

}  // namespace corvelle::app
