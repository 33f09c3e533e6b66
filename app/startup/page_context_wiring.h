#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

// The page reader's base address: the preference "chat.page_reader_base_url", empty when unset
// (then no page is fetched). A page's address is appended to it unchanged.
QString pageReaderBaseUrl();

// The readable text of a page through the page reader (plain text, 8 s at most), cut at
// 12,000 characters with "\n\n[Content truncated]"; none on any status but 200, any error, or a
// compressed body over 5 MB as sent or unpacked. A plain body is read only as far as the cut needs.
QCoro::Task<std::optional<QString>> fetchPageContext(QString url);

// Shortens the page reader's 8 s deadline in tests; 0 restores it.
void setPageReaderTimeoutForTesting(int ms);

// Gives the chat turn its page reader.
void wirePageContext();

// Gives the sidebar and the chat actions the stored knowledge bases.
void wireKnowledgeBases();

}  // namespace corvelle::app
