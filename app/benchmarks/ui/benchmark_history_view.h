#pragma once

#include "benchmarks/benchmark_result.h"

#include <QCoroTask>
#include <QFrame>
#include <QList>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace corvelle::app {

// One stored result: model, speeds and date, its runtime chip and a delete button. A click,
// Enter or Space opens it; right-click or the menu key offers open, copy and delete.
class BenchmarkHistoryRow : public QFrame {
  Q_OBJECT
 public:
  BenchmarkHistoryRow(BenchmarkResult result, std::function<void()> open, std::function<void()> remove,
                      QWidget* parent = nullptr);
  const BenchmarkResult& result() const { return _result; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  BenchmarkResult _result;
  std::function<void()> _open;
  std::function<void()> _remove;
};

// The history list with its heading, "Clear All" and the runtime filter chips: on the result
// step, and as the full history sheet.
class BenchmarkHistoryView : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void(const BenchmarkResult&)> open;
    // Asks first; resolves once the store and the wizard have the row gone (or kept).
    std::function<QCoro::Task<>(const BenchmarkResult&, QWidget* context)> remove;
    // Asks first; true when the store was emptied.
    std::function<QCoro::Task<bool>(QWidget* context)> clearAll;
    std::function<void(const QString&)> filterChanged;
  };
  BenchmarkHistoryView(QList<BenchmarkResult> results, QString filter, Actions actions, bool sheet,
                       QWidget* parent = nullptr);
  QList<BenchmarkHistoryRow*> rows() const;

 private:
  void fill();
  QCoro::Task<> removeRow(BenchmarkResult result);
  QCoro::Task<> clearRows();

  QList<BenchmarkResult> _items;
  QString _filter;
  Actions _actions;
  bool _sheet = false;
  QVBoxLayout* _rows = nullptr;
  QList<QWidget*> _chips;
};

}  // namespace corvelle::app
