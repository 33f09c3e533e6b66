#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

// The page reader's base address: the preference "chat.page_reader_base_url" when set, else
// the public reader. A page's address is appended to it unchanged.
QString pageReaderBaseUrl();

// The readable text of a page through the page reader (plain text, 8 s at most), cut at
// 12,000 characters with "\n\n[Content truncated]"; none on any status but 200, any error, or a
// body over 5 MB as sent or unpacked (a compressed answer is unpacked).
QCoro::Task<std::optional<QString>> fetchPageContext(QString url);

// Gives the chat turn its page reader.
void wirePageContext();

}  // namespace corvelle::app
