#pragma once

#include "wiki/wiki_store.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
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
// Link targets to the values of their pages: the exact title first, then the title without
// regard to case, then the slug of the title or file, and the loose key only last, so that
// "C" and "C++" (one loose key, one slug) each keep their own page. In each tier the first
// page that has the key wins.
struct Resolver {
  QHash<QString, QString> exact, folded, slugs, loose;
  std::optional<QString> find(const QString& target) const;
};
Resolver resolver(const std::vector<WikiPage>& pages, const QStringList& values);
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
