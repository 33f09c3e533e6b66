#pragma once

#include <QPointer>
#include <QStringList>

class QWidget;

namespace corvelle::app {

// Keeps the keyboard focus across a rebuild that replaces every widget of a view: made before
// the old widgets go, it notes the focused widget's object name and those of its named
// ancestors; `restore` gives the focus to the first of them found again in the new content
// (a Download button that became a progress bar hands it to its row), else to the first
// widget there that takes it. Without this a key that rebuilds the view drops the focus.
class FocusKeeper {
 public:
  explicit FocusKeeper(QWidget* root);
  // Once the new content is shown (its widgets are shown from the event loop).
  void restore(QWidget* content) const;

 private:
  QStringList _names;
  // The ring of a keyboard focus was shown: it follows the focus to its new widget.
  bool _ringShown = false;
};

}  // namespace corvelle::app
