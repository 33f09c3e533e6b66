#pragma once

#include <QPoint>
#include <QRect>
#include <QString>

class QLabel;
class QWidget;

namespace corvelle::app {

// A widget that is laid out off screen and drawn into another one (a message drawn into the
// chat list): the bubble of a button inside it shows where the button is drawn.
class DrawnElsewhere {
 public:
  virtual ~DrawnElsewhere() = default;
  // Turns `rect`, in this widget, into the rectangle of the returned widget where it is drawn;
  // nullptr while it is drawn nowhere.
  virtual QWidget* drawnIn(QRect* rect) const = 0;
};

// Says `text` ("Copied" and the like) for a moment in a small bubble over `anchor`, the button
// or item that was copied: the feedback shows where the person is looking, not at the edge of
// the window. Below the anchor when there is no room above it; inside the anchor's window; one
// bubble a window at a time. Returns the bubble (it deletes itself), nullptr without an anchor.
QLabel* showCopiedBubble(QWidget* anchor, const QString& text, int durationMs = 1500);

// The same over the point `globalPos` of `context`'s window: where a menu that copied was opened.
QLabel* showCopiedBubbleAt(QWidget* context, QPoint globalPos, const QString& text, int durationMs = 1500);

}  // namespace corvelle::app
