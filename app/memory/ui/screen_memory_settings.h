#pragma once

#include "memory/memory_fact.h"

#include <QList>
#include <QWidget>

class QCheckBox;
class QDialog;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace corvelle::app {

// The memory page: the current facts (pin, unpin, delete), the history of replaced and
// deleted facts, the switch of automatic memory and the clearing of every fact.
class ScreenMemorySettings : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenMemorySettings(QWidget* parent = nullptr);

  void selectTab(int index);
  int selectedTab() const { return _tab; }
  // Reads the store and the switch again and rebuilds the lists.
  void reload();
  // The clear-all question; "Clear all" empties the store.
  QDialog* confirmClearAll();

 Q_SIGNALS:
  void reloaded();

 private:
  void rebuildCurrent();
  void rebuildHistory();
  void togglePin(const MemoryFact& fact);
  void setFlag(bool on);
  void styleTabs();

  int _tab = 0;
  QList<MemoryFact> _current;
  QList<MemoryFact> _all;
  QList<QPushButton*> _tabs;
  QStackedWidget* _pages;
  QVBoxLayout* _currentList;
  QVBoxLayout* _historyList;
  QCheckBox* _switch;
};

}  // namespace corvelle::app
