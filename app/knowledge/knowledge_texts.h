#pragma once

#include <QString>

namespace corvelle::app::knowledge_texts {

// The knowledge bases' own words for failures a person reads, from the message catalogue, in
// the app's language. The failure texts the stored records keep stay in English where they are.
QString pdfTooSlow(qint64 seconds);
QString pdfTooLarge(qint64 megabytes);
QString pdfTooMuchText(qint64 characters);
QString pdfFileTooLarge(qint64 megabytes);
QString pdfCancelled();
QString pdfReaderMissing();
QString embeddedNone();
QString embeddingNotGguf();

}  // namespace corvelle::app::knowledge_texts
