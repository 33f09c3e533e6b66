/*
 * Gives notes a title and category, from a model's reply or from the transcript alone.
 * buildNamingPrompt asks for a "Title" and a "Category" line and parseNamingResponse reads the
 * same labels back, so the two must change together. titleFromTranscript needs no model: it takes
 * the first sentence or a capped run of words, and a timestamp when there is no text.
 */
#include "notes/note_naming.h"

#include "notes/note.h"
#include "notes/note_languages.h"

#include <QRegularExpression>

namespace corvelle::app::note_naming {

namespace {

// The first `count` units of the text, one fewer when the cut would split a surrogate pair.
QString leftOnCodePoint(const QString& text, qsizetype count) {
  if (count >= text.size()) return text;
  if (count > 0 && text.at(count - 1).isHighSurrogate()) --count;
  return text.left(count);
}

QString trimEnd(QString text) {
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  text.truncate(end);
  return text;
}

std::optional<QString> field(const QString& reply, const QString& label) {
  // Finds the first line that starts with the label, in any case and with blanks allowed around
  // the colon; later lines with the same label are ignored.
  const QRegularExpression line(
      QStringLiteral("^[ \\t]*") + QRegularExpression::escape(label) + QStringLiteral("[ \\t]*:[ \\t]*(.+)$"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
  const auto match = line.match(reply);
  if (!match.hasMatch()) return std::nullopt;
  // Strips runs of quotes at both ends and keeps those inside. A value made only of quotes becomes
  // empty and counts as missing.
  static const QRegularExpression quotes(QStringLiteral("^[\"'`]+|[\"'`]+$"));
  const QString value = match.captured(1).trimmed().remove(quotes).trimmed();
  if (value.isEmpty()) return std::nullopt;
  return value;
}

}  // namespace

const QStringList& categories() {
  static const QStringList list = {QStringLiteral("Meeting"),  QStringLiteral("Idea"),     QStringLiteral("Task"),
                                   QStringLiteral("Personal"), QStringLiteral("Research"), QStringLiteral("Other")};
  return list;
}

QString capWords(const QString& text) {
  if (text.size() <= kTitleCap) return text;
  QString head = leftOnCodePoint(text, kTitleCap);
  const qsizetype blank = head.lastIndexOf(u' ');
  // Cuts at the last blank only when enough text remains before it; otherwise one long word would
  // shrink the title to a few letters, so the word itself is cut.
  if (blank > 36) head.truncate(blank);
  return trimEnd(head);
}

QString timestampTitle(const QDateTime& time) {
  return QStringLiteral("Recording ") + time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm"));
}

QString titleFromTranscript(const QString& transcript, const QDateTime& createdAt) {
  const QString text = transcript.simplified();
  if (text.isEmpty()) return timestampTitle(createdAt);
  // The end mark must lie within the cap and stays in the title: "Hello team. Next point" gives
  // "Hello team." U+0964 is the danda that ends Hindi sentences.
  for (qsizetype i = 0; i < text.size() && i < kTitleCap; ++i) {
    const QChar c = text.at(i);
    if (c == u'.' || c == u'!' || c == u'?' || c == QChar(0x0964)) return text.left(i + 1).trimmed();
  }
  return capWords(text);
}

Note retitleFromTranscript(const Note& note) {
  // A title set by the user is never replaced. The new one is marked Auto, so a later call may
  // replace it again.
  if (note.titleSource == TitleSource::User) return note;
  const QString transcript = note.transcript();
  if (transcript.isEmpty()) return note;
  NoteChanges changes;
  changes.title = titleFromTranscript(transcript, note.createdAt.time);
  changes.titleSource = TitleSource::Auto;
  return note.copyWith(changes);
}

QString buildNamingPrompt(const QString& transcript, const std::optional<QString>& languageCode) {
  QStringList lines = {
      QStringLiteral("Read this transcript and give it a short name and one category."),
      QString(),
      QStringLiteral("Reply in exactly this format and nothing else:"),
      QStringLiteral("Title: <a short name, at most 8 words>"),
      QStringLiteral("Category: <one of: ") + categories().join(QStringLiteral(", ")) + u'>',
      QString(),
      QStringLiteral("Example:"),
      QStringLiteral("Title: Standup with the platform team"),
      QStringLiteral("Category: Meeting"),
      QString(),
  };
  // An unknown code adds no line. The category stays English because the parser compares it with
  // categories().
  if (const auto language = noteLanguageByCode(languageCode)) {
    lines << QStringLiteral("Write the title in ") + language->englishName + QStringLiteral(" (") +
                 language->nativeName +
                 QStringLiteral("). Write the category in English, exactly as spelled in the list above.")
          << QString();
  }
  lines << QStringLiteral("Transcript:") << transcript;
  return lines.join(u'\n');
}

NamingResult parseNamingResponse(const QString& reply) {
  static const QRegularExpression thinking(QStringLiteral("<think>[\\s\\S]*?</think>"),
                                           QRegularExpression::CaseInsensitiveOption);
  QString text = reply;
  // Must go before the fields are read, or a "Title:" line inside the reasoning would win as the
  // first match.
  text.remove(thinking);
  // Without this, "**Title:** Plan" would not match the label.
  text.remove(QStringLiteral("**"));
  text.remove(QStringLiteral("__"));
  NamingResult result;
  if (const auto title = field(text, QStringLiteral("Title"))) result.title = capWords(*title);
  if (const auto category = field(text, QStringLiteral("Category"))) {
    for (const QString& known : categories())
      if (known.compare(*category, Qt::CaseInsensitive) == 0) {
        // Takes the list's spelling, so "idea" becomes "Idea"; a word outside the list is dropped.
        result.category = known;
        break;
      }
  }
  return result;
}

}  // namespace corvelle::app::note_naming
