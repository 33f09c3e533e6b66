#pragma once

#include "characters/character_card.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class QDialog;
class QGridLayout;
class QLabel;
class QLineEdit;
class QScrollArea;

namespace corvelle::app {

// The file dialogs of the character screens, replaceable so that tests run without them.
struct CharacterFileDialogs {
  // A card file to import: its path, or empty.
  std::function<QString(QWidget*)> pickImportFile;
  // Where to write an exported card, given the suggested name: a path, or empty.
  std::function<QString(QWidget*, QString)> pickExportPath;
  // A picture for an avatar: its path, or empty.
  std::function<QString(QWidget*)> pickImage;
  static CharacterFileDialogs& instance();
};

// Browses, searches, imports, creates, edits, exports and deletes characters and starts a
// chat with one.
class ScreenCharacters : public QWidget {
 public:
  explicit ScreenCharacters(QDialog* surface = nullptr, QWidget* parent = nullptr);

  void rebuild();
  // The ids of the tiles shown, in order.
  QStringList shownIds() const;
  QDialog* openDetail(const CharacterCard& card);
  QCoro::Task<> start(CharacterCard card);
  QCoro::Task<> importCard();
  QCoro::Task<> deleteUnreadable(QString fileName);
  bool exportCard(const CharacterCard& card);
  QCoro::Task<> openEditor(std::optional<CharacterCard> card);

  // Cards shown for a search text.
  static QList<CharacterCard> matching(const QList<CharacterCard>& cards, const QString& search);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* tile(const CharacterCard& card);
  QWidget* unreadableRow(const QString& fileName);
  void showMessage(const QString& text, int durationMs);

  QPointer<QDialog> _surface;
  QLineEdit* _search;
  QScrollArea* _scroll;
  QWidget* _grid = nullptr;
  QGridLayout* _gridLayout = nullptr;
  QLabel* _empty;
  QStringList _shown;
  int _tileWidth = 160;
};

// Shows the greeting chooser: the first message, then the alternate greetings. None when
// it is dismissed.
QCoro::Task<std::optional<QString>> chooseGreeting(QWidget* context, CharacterCard card);

// Opens the characters screen in the app's screen dialog.
QCoro::Task<> openCharactersScreen(QWidget* context);

}  // namespace corvelle::app
