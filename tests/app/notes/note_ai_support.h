#pragma once

#include "common/await_result.h"
#include "notes/note_generator.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace corvelle::test {

using ScriptedAnswer = std::function<QString(const QString& prompt, qsizetype call)>;

inline QCoro::Task<QString> scriptedReply(std::shared_ptr<QStringList> prompts, ScriptedAnswer answer, QString prompt) {
  prompts->append(prompt);
  QString reply = answer(prompt, prompts->size() - 1);
  co_return reply;
}

// A note generator that answers from a script and keeps every prompt it was given.
struct ScriptedModel {
  std::shared_ptr<QStringList> prompts = std::make_shared<QStringList>();
  ScriptedAnswer answer;

  app::NoteGenerator generator() {
    return [prompts = prompts, answer = answer](QString prompt) {
      return scriptedReply(prompts, answer, std::move(prompt));
    };
  }
};

}  // namespace corvelle::test
