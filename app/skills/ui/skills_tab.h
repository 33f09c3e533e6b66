#pragma once

// The Tasks screen's Skills tab (a row per skill of a fresh registry read, sorted by name)
// and the "What next?" chips under a skill's finished task. Both open the skill's launch
// sheet at the skill-capable tier.

#include "skills/skill.h"

#include <QList>
#include <QListView>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QStackedWidget;
class QStandardItemModel;

namespace corvelle::app {

// The glyph shown for a skill's icon name; a robot for a name the table does not hold.
QString skillIconGlyph(const QString& iconName);

class SkillsList : public QListView {
  Q_OBJECT
 public:
  explicit SkillsList(QWidget* parent = nullptr);
  std::function<void(int row)> onOpen;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
};

class SkillsTab : public QWidget {
  Q_OBJECT
 public:
  explicit SkillsTab(QWidget* parent = nullptr);

  // Reads the folder again and rebuilds the rows (each showing of the tab does).
  void reload();
  const QList<Skill>& skills() const { return _skills; }
  SkillsList* list() const { return _list; }
  // Opens the skill's launch sheet; the real sheet unless a test replaces it.
  std::function<void(QWidget* context, const Skill& skill)> open;

 Q_SIGNALS:
  void loaded();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void fill();

  QStackedWidget* _pages;
  QProgressBar* _loading;
  QLabel* _error;
  SkillsList* _list;
  QStandardItemModel* _model;
  QList<Skill> _skills;
  bool _pending = false;
};

// The follow-up chips of the skill `skillId`; nullptr when it has none or cannot be read.
QWidget* skillFollowUps(const QString& skillId, QWidget* parent);

// Fills the Tasks screen's Skills tab and the task detail's follow-ups, and joins the skill
// suggester to the composers. Start-up calls it once.
void installSkillScreens();

}  // namespace corvelle::app
