#pragma once

#include "conversation/rendering/reply_segments.h"

#include <QSet>
#include <QString>

#include <optional>
#include <vector>

namespace corvelle::app {

enum class NameSource { InfoString, PrecedingText, LeadingComment, Fallback };

// One code block of a message as a file to save.
struct InferredFile {
  QString name;  // safe relative path, parts joined by "/", unique within the message
  QString content;
  std::optional<QString> language;
  NameSource source = NameSource::Fallback;
};

// One file per non-blank code block, named from the fence's info, the line before the block
// or a comment on its first line, else "snippet-<n>.<ext>"; names cleaned and made unique.
std::vector<InferredFile> inferFiles(const std::vector<ReplySegment>& segments);

// "py" for python and so on; an unknown language is its own extension; none gives "txt".
QString extensionForLanguage(const std::optional<QString>& language);

// A relative path that is safe on every system: no drive, no "." or "..", no control
// characters, device names escaped, at most 8 parts and 200 characters; empty becomes
// "snippet-<number>.<extension>".
QString sanitizeFileName(const QString& name, const QString& extension, int number);

// `name`, or name-2, name-3 … (before the extension) when taken; the answer joins `taken`.
QString dedupeFileName(const QString& name, QSet<QString>& taken);

}  // namespace corvelle::app
