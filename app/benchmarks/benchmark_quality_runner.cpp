#include "benchmarks/benchmark_quality_runner.h"

#include "local_inference/local_inference.h"

#include <QDebug>

namespace corvelle::app {

QCoro::AsyncGenerator<QualityProgress> BenchmarkQualityRunner::run(std::shared_ptr<GenerationQueue::Turn> held) {
  // A set that cannot be read fails the stream before any question is asked.
  const QList<MmluQuestion> questions = loadQualityQuestions();
  // The pass holds the model for all its questions, as the measurement before it did.
  std::shared_ptr<GenerationQueue::Turn> turn = std::move(held);
  if (!turn) {
    auto acquiring = _inference.generationQueue()->acquire(nullptr);
    turn = co_await std::move(acquiring);
  }
  int correct = 0;
  for (int i = 0; i < questions.size(); ++i) {
    const MmluQuestion& question = questions[i];
    std::optional<QChar> letter;
    try {
      CompleteOptions options;
      options.temperature = 0.0;
      auto completing = _inference.complete(qualityPrompt(question), 5, options);
      const QString reply = co_await std::move(completing);
      letter = extractAnswerLetter(reply);
    } catch (const std::exception& e) {
      // A failed completion is a wrong answer; the pass goes on.
      qDebug().noquote() << "Quality pass: question" << (i + 1) << "failed:" << e.what();
    }
    if (letter && QString(*letter) == question.answer) ++correct;
    {
      QualityProgress event{i + 1, int(questions.size()), correct};
      co_yield event;
    }
  }
}

}  // namespace corvelle::app
