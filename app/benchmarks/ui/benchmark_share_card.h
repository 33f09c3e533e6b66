#pragma once

#include "benchmarks/benchmark_result.h"

#include <QCoroTask>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace corvelle::app {

// The result as a card of fixed width on a dark gradient, made to be saved or copied as a
// picture.
class BenchmarkShareCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 360;
  explicit BenchmarkShareCard(BenchmarkResult result, QWidget* parent = nullptr);
  const BenchmarkResult& result() const { return _result; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BenchmarkResult _result;
};

// Copies and saves a result; holds nothing between calls.
class BenchmarkShareService {
 public:
  // Where the picture is saved: the person's pick, nothing when they cancel. Tests set it.
  static std::function<QCoro::Task<std::optional<QString>>(QWidget* context, QString suggestedName)>& savePathPicker();

  // The card drawn at three times its size; a null image when there is no card.
  static QImage renderCard(QWidget* card);
  // Saves the picture where the person picks; throws std::runtime_error when it cannot be
  // drawn or written. False when the person cancelled.
  QCoro::Task<bool> saveCardImage(QWidget* card) const;
  // Puts the picture on the clipboard; throws when it cannot be drawn.
  void copyCardImage(QWidget* card) const;
  void copyAsMarkdown(const BenchmarkResult& result) const;
  void copyAsBenchmarkRunJson(const QList<BenchmarkResult>& results, const QString& appVersion) const;
};

}  // namespace corvelle::app
