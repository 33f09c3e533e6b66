#pragma once

#include <QCoroTask>
#include <QString>
#include <QVector>

#include <optional>

namespace corvelle::tamsel {

// The embedding of the text with the model at the path (kept loaded as the embedding
// model), computed on the embedding worker; none when there is no embedding.
QCoro::Task<std::optional<QVector<double>>> tamselEmbedding(QString modelPath, QString text);

// Hands the release of the embedding model to the worker.
void tamselEmbeddingFree();

}  // namespace corvelle::tamsel
