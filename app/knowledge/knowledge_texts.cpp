/*
 * Builds the messages about PDF and embedding failures by passing each value, as plain digits, to
 * the message catalogue's entry.
 */
#include "knowledge/knowledge_texts.h"

#include "l10n/gen/app_localizations.h"

namespace corvelle::app::knowledge_texts {

namespace {
// Asked for on each call and not kept, so a message follows whichever catalogue is current then.
const AppLocalizations& l() { return AppLocalizations::current(); }
}  // namespace

// Expects whole seconds; runPdfWork() rounds the milliseconds up beforehand.
QString pdfTooSlow(qint64 seconds) { return l().knowledgePdfTooSlow(QString::number(seconds)); }
QString pdfTooLarge(qint64 megabytes) { return l().knowledgePdfTooLarge(QString::number(megabytes)); }
QString pdfTooMuchText(qint64 characters) { return l().knowledgePdfTooMuchText(QString::number(characters)); }
QString pdfFileTooLarge(qint64 megabytes) { return l().knowledgePdfFileTooLarge(QString::number(megabytes)); }
QString pdfCancelled() { return l().knowledgePdfCancelled(); }
QString pdfReaderMissing() { return l().knowledgePdfReaderMissing(); }
QString embeddedNone() { return l().knowledgeEmbeddedNone(); }
QString embeddingNotGguf() { return l().knowledgeEmbeddingNotGguf(); }

}  // namespace corvelle::app::knowledge_texts
