#pragma once

class QAbstractScrollArea;

namespace corvelle::app {

// Makes a text editor (QPlainTextEdit or QTextEdit) as tall as `lines` lines of its font plus
// what the app's style puts around them: its border and padding (or the frame without a
// style sheet) and the document's margins. A height of the lines and a guessed margin showed
// the last line cut in half under the app's generous field padding.
void fitTextEditToLines(QAbstractScrollArea* edit, int lines);

}  // namespace corvelle::app
