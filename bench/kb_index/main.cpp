// Indexing one text file of 200 chunks with RAGManager::indexDocument (read, chunk, store,
// embed every chunk on the tiny model, write the vector file) against the bare engine calls
// on the same prefixed chunk texts, in the same run.
// Last line: ratio=<ours over bare> as a rate, so above 1 is faster than bare.
#include "kb_bench.h"
#include "knowledge/rag_embedding_manager.h"
#include "knowledge/rag_manager.h"
#include "tamsel/binding/io/tamsel_io_embedding.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace corvelle::app;
using corvelle::bench::run;
using corvelle::bench::useTinyEmbeddingModel;

namespace {

constexpr int kChunks = 200;
constexpr int kRuns = 3;

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  const QString model = home.filePath(QStringLiteral("embed.gguf"));
  corvelle::test::TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  if (!useTinyEmbeddingModel(model, opts)) return 1;

  // 200 chunks: 400 sentences of about 990 units a pair.
  QString text;
  for (int i = 0; i < kChunks * 2; ++i)
    text += QStringLiteral("Sentence %1 ").arg(i) + QString(975, QLatin1Char('w')) + QStringLiteral(". ");
  const QString path = home.filePath(QStringLiteral("book.txt"));
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(text.toUtf8());
  file.close();
  const KnowledgeBase base = RAGManager::createKnowledgeBase(QStringLiteral("Bench"), QString(), QStringLiteral("📚"),
                                                             QStringLiteral("#4A90E2"));
  const RagDocument document = RAGManager::addDocument(path, base.id);
  run(RAGManager::indexDocument(document.id));  // warm
  const QList<DocumentChunk> chunks = RAGManager::getChunks(document.id);

  QElapsedTimer timer;
  double ours = 0, bare = 0;
  for (int r = 0; r < kRuns; ++r) {
    timer.start();
    run(RAGManager::indexDocument(document.id));
    ours += timer.nsecsElapsed() / 1e9;
    timer.start();
    for (const DocumentChunk& chunk : chunks)
      run(corvelle::tamsel::tamselEmbedding(
          model, RagEmbeddingManager::applyTaskPrefix(chunk.content, EmbeddingTaskType::Document)));
    corvelle::tamsel::tamselEmbeddingFree();
    bare += timer.nsecsElapsed() / 1e9;
  }
  const double ourRate = kRuns * chunks.size() / ours;
  const double bareRate = kRuns * chunks.size() / bare;
  std::printf("chunks=%d runs=%d\n", int(chunks.size()), kRuns);
  std::printf("indexDocument_chunks_per_s=%.1f\n", ourRate);
  std::printf("bare_embedding_chunks_per_s=%.1f\n", bareRate);
  std::printf("ratio=%.3f\n", ourRate / bareRate);
  return 0;
}
