/*
 * Keeps knowledge bases, their documents, chunks and chat assignments as JSON text under keys of
 * the knowledge store, and turns files into searchable passages. Indexing runs from the file's
 * text through the chunker to a stored chunk list, then to a vector file matched to the chunks by
 * position, and last to a document record marked "indexed", the one status that search reads. A
 * search prepares the base's chunks on a worker, embeds the query, ranks on a second worker and
 * yields results that can be formatted as prompt context. Lists are rewritten whole, so code that
 * resumes after a co_await must read a list again before changing it.
 */
#include "knowledge/rag_manager.h"

#include "cloud_providers/sqlite_database.h"
#include "knowledge/document_chunker.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/knowledge_texts.h"
#include "knowledge/pdf_extractor.h"
#include "knowledge/rag_embedding_manager.h"
#include "knowledge/rag_search_engine.h"
#include "platform/preferences.h"
#include "platform/worker_thread.h"
#include "telemetry/crash_breadcrumbs.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;

const QString kBasesKey = QStringLiteral("rag_knowledge_bases");
const QString kAssignmentsKey = QStringLiteral("rag_chat_kb_assignments");
// addCapturedChunk finds a base's snippet document by this file name, not by an id. Changing the
// text would start a second captures document in bases that already have one.
const QString kCapturesName = QStringLiteral("Quick Captures");

// Documents are listed per base and chunks per document, so one document's chunks can be rewritten
// without touching the others. Document "1700000000000" has its chunks under
// "rag_chunks_1700000000000".
QString documentsKey(const QString& baseId) { return QStringLiteral("rag_documents_") + baseId; }
QString chunksKey(const QString& documentId) { return QStringLiteral("rag_chunks_") + documentId; }

// Two calls within one millisecond return the same text, which is why addDocument steps past ids
// already taken.
QString millisId() { return QString::number(QDateTime::currentMSecsSinceEpoch()); }

// The records of a stored list that decode; a list that does not decode in full is kept aside
// before anything can write over it.
template <typename T>
QList<T> readRecords(const QString& key) {
  auto& store = KnowledgeStore::instance();
  const auto text = store.text(key);
  // A missing key and an empty text both count as an empty list, with nothing to keep aside.
  if (!text || text->isEmpty()) return {};
  // With exceptions switched off, malformed text parses to a discarded value. That is not an
  // array, so it takes the incomplete path below.
  const json parsed = json::parse(text->toStdString(), nullptr, false);
  QList<T> out;
  bool incomplete = !parsed.is_array();
  if (!incomplete) {
    out.reserve(qsizetype(parsed.size()));
    for (const json& item : parsed) {
      // A record that does not decode is skipped and the rest are still returned: three records
      // with a bad second one give two.
      if (auto record = T::fromJson(item))
        out.append(std::move(*record));
      else
        incomplete = true;
    }
  }
  // The whole original text is handed over, not just the bad items, because callers save the
  // shortened list back under the same key.
  if (incomplete) store.keepAside(key, *text);
  return out;
}

// Replaces the whole list under the key. A failed write throws, so the steps a caller has after
// the save, such as deleting chunks, do not run.
template <typename T>
void writeRecords(const QString& key, const QList<T>& records) {
  json list = json::array();
  for (const T& record : records) list.push_back(record.toJson());
  if (!KnowledgeStore::instance().write(key, list))
    throw KnowledgeError(QStringLiteral("The knowledge base could not be saved."));
}

void logEvent(const QString& name, const json& params) { FirebaseAnalyticsManager::instance().logEvent(name, params); }

}  // namespace

// ---- records ----

QList<KnowledgeBase> RAGManager::getKnowledgeBases() { return readRecords<KnowledgeBase>(kBasesKey); }

// Gives a copy of the record. Changes to it reach the store only through updateKnowledgeBase.
std::optional<KnowledgeBase> RAGManager::getKnowledgeBaseById(const QString& id) {
  for (const KnowledgeBase& base : getKnowledgeBases())
    if (base.id == id) return base;
  return std::nullopt;
}

void RAGManager::saveKnowledgeBases(const QList<KnowledgeBase>& bases) { writeRecords(kBasesKey, bases); }

void RAGManager::saveDocuments(const QString& knowledgeBaseId, const QList<RagDocument>& documents) {
  writeRecords(documentsKey(knowledgeBaseId), documents);
}

void RAGManager::saveChunks(const QString& documentId, const QList<DocumentChunk>& chunks) {
  writeRecords(chunksKey(documentId), chunks);
}

void RAGManager::deleteChunks(const QString& documentId) { KnowledgeStore::instance().remove(chunksKey(documentId)); }

KnowledgeBase RAGManager::createKnowledgeBase(const QString& name, const QString& description, const QString& icon,
                                              const QString& color) {
  KnowledgeBase base;
  base.id = millisId();
  base.name = name;
  base.description = description;
  base.icon = icon;
  base.color = color;
  base.createdAt = base.updatedAt = QDateTime::currentDateTime();
  auto bases = getKnowledgeBases();
  bases.append(base);
  // A save that fails throws here, so a base that was not stored is neither logged nor returned.
  saveKnowledgeBases(bases);
  logEvent(QStringLiteral("knowledge_base_created"), json{{"name", name.toStdString()}});
  return base;
}

// Overwrites the stored record of the same id with all the caller's fields except the two dates:
// the stored creation date is kept and the update date becomes now. An unknown id writes nothing.
void RAGManager::updateKnowledgeBase(const KnowledgeBase& base) {
  auto bases = getKnowledgeBases();
  for (KnowledgeBase& stored : bases) {
    if (stored.id != base.id) continue;
    // Taken before the assignment below overwrites it.
    const QDateTime created = stored.createdAt;
    stored = base;
    stored.createdAt = created;
    stored.updatedAt = QDateTime::currentDateTime();
    saveKnowledgeBases(bases);
    return;
  }
}

// The base list is saved first. If that throws, the documents, chunks, vectors and chat
// assignments are still as they were.
void RAGManager::deleteKnowledgeBase(const QString& id) {
  auto bases = getKnowledgeBases();
  for (const KnowledgeBase& base : bases) {
    if (base.id != id) continue;
    logEvent(QStringLiteral("knowledge_base_deleted"), json{{"name", base.name.toStdString()}});
    break;
  }
  bases.removeIf([&id](const KnowledgeBase& base) { return base.id == id; });
  saveKnowledgeBases(bases);
  // The document list supplies the ids of the chunk lists and vector files, so its own key is
  // removed only after this loop.
  for (const RagDocument& document : getDocuments(id)) {
    deleteChunks(document.id);
    RagEmbeddingManager::deleteEmbeddings(document.id);
  }
  KnowledgeStore::instance().remove(documentsKey(id));
  RAGSearchEngine::invalidateCache(id);
  auto map = chatKBMap();
  bool changed = false;
  // erase already returns the next entry, so the iterator is advanced only when nothing was
  // erased.
  for (auto it = map.begin(); it != map.end();) {
    if (it.value() == id) {
      it = map.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) saveChatKBMap(map);
}

QList<RagDocument> RAGManager::getDocuments(const QString& knowledgeBaseId) {
  return readRecords<RagDocument>(documentsKey(knowledgeBaseId));
}

// Recomputes both totals from the list instead of adjusting them, so callers must pass the base's
// full list as just saved. Files of 1000 and 500 bytes give a count of 2 and a size of 1500.
// Saving through updateKnowledgeBase also moves the base's update date; a base that no longer
// exists is ignored.
void RAGManager::updateCounters(const QString& knowledgeBaseId, const QList<RagDocument>& documents) {
  auto base = getKnowledgeBaseById(knowledgeBaseId);
  if (!base) return;
  base->documentCount = documents.size();
  base->totalSizeBytes = 0;
  for (const RagDocument& document : documents) base->totalSizeBytes += document.fileSizeBytes;
  updateKnowledgeBase(*base);
}

// Only registers the file; its content is not read or copied. indexDocument later opens it at the
// stored path, so the file has to stay there until then.
RagDocument RAGManager::addDocument(const QString& filePath, const QString& knowledgeBaseId) {
  const QFileInfo info(filePath);
  if (!info.isFile()) throw KnowledgeError(QStringLiteral("File not found: ") + filePath);
  RagDocument document;
  document.id = millisId();
  // Two files added within one millisecond must not share an id.
  const auto existing = getDocuments(knowledgeBaseId);
  QSet<QString> taken;
  for (const RagDocument& d : existing) taken.insert(d.id);
  while (taken.contains(document.id)) document.id = QString::number(document.id.toLongLong() + 1);
  document.knowledgeBaseId = knowledgeBaseId;
  document.fileName = filePath.section(QLatin1Char('/'), -1);
  const qsizetype dot = document.fileName.lastIndexOf(QLatin1Char('.'));
  // "Notes.PDF" gives "pdf", "a.tar.gz" gives "gz", and a name without a dot such as "README"
  // gives "readme". The lower case matters because indexDocument compares the type with "pdf"
  // exactly.
  document.fileType = (dot < 0 ? document.fileName : document.fileName.mid(dot + 1)).toLower();
  document.filePath = filePath;
  document.fileSizeBytes = info.size();
  document.createdAt = document.indexedAt = QDateTime::currentDateTime();
  auto documents = existing;
  documents.append(document);
  saveDocuments(knowledgeBaseId, documents);
  // The size is rounded to the nearest whole KB, so 1536 bytes are logged as 2.
  logEvent(QStringLiteral("rag_document_added"),
           json{{"file_type", document.fileType.toStdString()},
                {"file_size_kb", qint64(std::llround(double(document.fileSizeBytes) / 1024.0))}});
  updateCounters(knowledgeBaseId, documents);
  return document;
}

void RAGManager::deleteDocument(const QString& documentId) {
  // The list is written first: when it cannot be, the chunks and vectors of the still-listed
  // document stay.
  for (const KnowledgeBase& base : getKnowledgeBases()) {
    auto documents = getDocuments(base.id);
    const qsizetype removed =
        documents.removeIf([&documentId](const RagDocument& document) { return document.id == documentId; });
    if (removed == 0) continue;
    saveDocuments(base.id, documents);
    deleteChunks(documentId);
    RagEmbeddingManager::deleteEmbeddings(documentId);
    RAGSearchEngine::invalidateCache(base.id);
    updateCounters(base.id, documents);
    return;
  }
  // Reached when no base lists the document. Chunks or vectors left under its id are still
  // removed.
  deleteChunks(documentId);
  RagEmbeddingManager::deleteEmbeddings(documentId);
}

QList<DocumentChunk> RAGManager::getChunks(const QString& documentId) {
  return readRecords<DocumentChunk>(chunksKey(documentId));
}

// Maps chat ids to base ids. Only a missing key leads to the preferences; an assignment text that
// is present but empty means no assignments. Entries whose value is not a string are skipped, and
// the full text is then kept aside.
QHash<QString, QString> RAGManager::chatKBMap() {
  auto& store = KnowledgeStore::instance();
  auto text = store.text(kAssignmentsKey);
  if (!text) {
    // Assignments made before the knowledge store existed lived in the preferences.
    auto& prefs = platform::Preferences::instance();
    if (const auto old = prefs.getString(kAssignmentsKey)) {
      try {
        store.setText(kAssignmentsKey, *old);
      } catch (const SqliteError& e) {
        // Kept in the preferences until a later read can move it.
        qWarning().noquote() << "[knowledge] cannot move the chat assignments:" << e.what();
      }
      // The preference is dropped only once the store reads back the same text, so a failed move
      // loses nothing. The old text serves this call either way.
      if (store.text(kAssignmentsKey) == *old) prefs.remove(kAssignmentsKey);
      text = old;
    }
  }
  QHash<QString, QString> map;
  if (!text || text->isEmpty()) return map;
  const json parsed = json::parse(text->toStdString(), nullptr, false);
  bool incomplete = !parsed.is_object();
  if (!incomplete) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
      if (it.value().is_string())
        map.insert(QString::fromStdString(it.key()), QString::fromStdString(it.value().get<std::string>()));
      else
        incomplete = true;
    }
  }
  if (incomplete) store.keepAside(kAssignmentsKey, *text);
  return map;
}

bool RAGManager::saveChatKBMap(const QHash<QString, QString>& map) {
  // Kept in a stable order so the stored text only changes with the assignments.
  QStringList chats = map.keys();
  // QHash has no fixed order and ordered_json keeps the order of insertion, so this sort is what
  // decides the order of the stored text.
  chats.sort();
  json object = json::object();
  for (const QString& chat : chats) object[chat.toStdString()] = map.value(chat).toStdString();
  // Unlike writeRecords, a failed write is reported as false and does not throw.
  return KnowledgeStore::instance().write(kAssignmentsKey, object);
}

// Returns the id as stored, without checking that the base still exists.
std::optional<QString> RAGManager::getKnowledgeBaseForChat(const QString& chatId) {
  const auto map = chatKBMap();
  const auto it = map.constFind(chatId);
  if (it == map.constEnd()) return std::nullopt;
  return *it;
}

// A chat has at most one base; assigning another replaces the first.
bool RAGManager::assignKnowledgeBaseToChat(const QString& chatId, const QString& knowledgeBaseId) {
  auto map = chatKBMap();
  map.insert(chatId, knowledgeBaseId);
  return saveChatKBMap(map);
}

bool RAGManager::removeKnowledgeBaseFromChat(const QString& chatId) {
  auto map = chatKBMap();
  map.remove(chatId);
  return saveChatKBMap(map);
}

// Appends one snippet as a chunk to the base's captures document, creating that document when
// needed, and returns the chunk's id. No vector is made here. With a model present,
// documentNeedsEmbeddingRefresh then reports the document, and reindexEmbeddings can fill the gap.
QString RAGManager::addCapturedChunk(const QString& content, const QString& knowledgeBaseId, const QStringList& tags) {
  auto base = getKnowledgeBaseById(knowledgeBaseId);
  // Only the quick-capture base is created on demand. Any other unknown id ends in the "not found"
  // error below.
  if (!base && knowledgeBaseId == kQuickCaptureId) {
    const KnowledgeBase created = createKnowledgeBase(
        QStringLiteral("Quick Capture"), QStringLiteral("Snippets and links saved via the Quick Capture skill."),
        QStringLiteral("bookmark_add"), QStringLiteral("#4285F4"));
    // createKnowledgeBase gives the new base a clock id, so the stored record is renamed to the
    // fixed one. Without that, the next capture would not find the base and would create another.
    auto bases = getKnowledgeBases();
    bool found = false;
    for (KnowledgeBase& stored : bases) {
      if (stored.id != created.id) continue;
      stored.id = kQuickCaptureId;
      found = true;
      break;
    }
    if (!found)
      throw KnowledgeError(QStringLiteral("Failed to locate freshly-created Quick Capture KB to rename its id."));
    saveKnowledgeBases(bases);
    base = getKnowledgeBaseById(knowledgeBaseId);
  }
  if (!base)
    throw KnowledgeError(QStringLiteral("Knowledge base \"") + knowledgeBaseId + QStringLiteral("\" not found."));

  auto documents = getDocuments(knowledgeBaseId);
  std::optional<RagDocument> captures;
  for (const RagDocument& document : documents) {
    if (document.fileName != kCapturesName) continue;
    captures = document;
    break;
  }
  if (!captures) {
    RagDocument document;
    document.id = QStringLiteral("captures-") + millisId();
    document.knowledgeBaseId = knowledgeBaseId;
    document.fileName = kCapturesName;
    document.fileType = QStringLiteral("txt");
    document.createdAt = document.indexedAt = QDateTime::currentDateTime();
    // There is no file to index, so the status is set directly. preparedChunks skips documents
    // with any other status, which would hide the snippets from search.
    document.status = QStringLiteral("indexed");
    documents.append(document);
    saveDocuments(knowledgeBaseId, documents);
    captures = document;
  }

  static qint64 lastMicros = 0;
  // Always at least one above the last value, so snippets captured within one millisecond still
  // get different ids: at 1700000000000 ms the first is cap-1700000000000000 and the second ends
  // in 001.
  const qint64 micros = std::max(QDateTime::currentMSecsSinceEpoch() * 1000, lastMicros + 1);
  lastMicros = micros;
  // Tags become part of the content itself: tags "work" and "idea" with content "Call back" give
  // "[work, idea] Call back". The end index below counts this prefix too.
  const QString text =
      tags.isEmpty() ? content : QStringLiteral("[") + tags.join(QStringLiteral(", ")) + QStringLiteral("] ") + content;
  auto chunks = getChunks(captures->id);
  DocumentChunk chunk;
  chunk.id = QStringLiteral("cap-") + QString::number(micros);
  chunk.documentId = captures->id;
  chunk.content = text;
  chunk.endIndex = text.size();
  // Zero-based, so the snippet after four stored ones gets index 4.
  chunk.chunkIndex = chunks.size();
  chunks.append(chunk);
  saveChunks(captures->id, chunks);
  // The cached table predates the snippet: without this its words would score nothing.
  RAGSearchEngine::invalidateCache(knowledgeBaseId);
  return chunk.id;
}

// ---- indexing and search ----

std::optional<RagDocument> RAGManager::findDocument(const QString& documentId) {
  // An id does not tell which base owns it, so the bases' document lists are read one after
  // another until it turns up.
  for (const KnowledgeBase& base : getKnowledgeBases())
    for (const RagDocument& document : getDocuments(base.id))
      if (document.id == documentId) return document;
  return std::nullopt;
}

bool RAGManager::documentExists(const QString& knowledgeBaseId, const QString& documentId) {
  for (const RagDocument& document : getDocuments(knowledgeBaseId))
    if (document.id == documentId) return true;
  return false;
}

// Reads the list again because the caller's record dates from before its waits. A document deleted
// meanwhile is not found, so the failure does not bring it back. Chunks already stored stay, but
// search passes over a document with this status.
void RAGManager::markFailed(const RagDocument& document, const QString& errorText) {
  auto documents = getDocuments(document.knowledgeBaseId);
  for (RagDocument& stored : documents) {
    if (stored.id != document.id) continue;
    RagDocument failed = document;
    failed.chunkCount = 0;
    failed.status = QStringLiteral("error");
    failed.errorMessage = errorText;
    stored = failed;
    saveDocuments(document.knowledgeBaseId, documents);
    return;
  }
}

// Takes the id by value because the coroutine goes on after the caller's string may be gone.
// Failures past the lookup are written to the document's record and then thrown on to the caller;
// an unknown id throws before there is a record to mark.
QCoro::Task<> RAGManager::indexDocument(QString documentId) {
  const auto found = findDocument(documentId);
  if (!found) throw KnowledgeError(QStringLiteral("Document not found: ") + documentId);
  const RagDocument document = *found;
  const QString baseId = document.knowledgeBaseId;
  // What this run wrote, so that a document deleted meanwhile leaves nothing behind.
  const auto gone = [&]() {
    if (documentExists(baseId, documentId)) return false;
    deleteChunks(documentId);
    RagEmbeddingManager::deleteEmbeddings(documentId);
    // Callers return right after a true result and never reach the reset at the end, so the label
    // is cleared here.
    trackOperationForAnr(std::nullopt);
    return true;
  };
  try {
    trackOperationForAnr(QStringLiteral("kb_index:") + documentId);
    if (!QFileInfo(document.filePath).isFile())
      throw KnowledgeError(QStringLiteral("File not found. The file may have been moved or deleted."));
    QString text;
    if (document.fileType == QLatin1String("pdf")) {
      try {
        auto extracting = PDFExtractor::extractText(document.filePath);
        text = co_await std::move(extracting);
      } catch (const KnowledgeError& e) {
        // This depends on the wording of PDFExtractor's message. If that changes, scanned PDFs get
        // the general "Failed to read PDF" text.
        if (e.message().contains(QStringLiteral("no extractable text")))
          throw KnowledgeError(QStringLiteral(
              "This PDF contains no extractable text. It may be image-based or scanned. Please use a text-based PDF or "
              "OCR the document first."));
        throw KnowledgeError(QStringLiteral("Failed to read PDF: ") + withoutExceptionPrefix(e.message()));
      }
    } else {
      QFile file(document.filePath);
      if (!file.open(QIODevice::ReadOnly))
        throw KnowledgeError(QStringLiteral("Unable to read file. Please ensure it is a valid text file."));
      const QByteArray bytes = file.readAll();
      // The file is decoded in a single call. Stateless makes a multi-byte character cut off at
      // the end an error, where a stateful decoder would hold it for a next call. hasError tells
      // something only after the conversion.
      QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      text = decoder(bytes);
      if (decoder.hasError())
        throw KnowledgeError(QStringLiteral("Unable to read file. Please ensure it is a valid text file."));
    }
    if (text.trimmed().isEmpty())
      throw KnowledgeError(QStringLiteral("File is empty. Please add some content to the file first."));
    // The document may have been deleted during the PDF extraction. Saving chunks without this
    // check would leave a list that no document owns.
    if (gone()) co_return;

    // Passed to the chunker with the text. buildRAGContext reads "fileName" from a chunk's
    // metadata to name the source.
    json metadata = json::object();
    metadata["fileName"] = document.fileName.toStdString();
    metadata["fileType"] = document.fileType.toStdString();
    metadata["knowledgeBaseId"] = baseId.toStdString();
    const QList<DocumentChunk> chunks = DocumentChunker::chunkDocument(text, documentId, metadata);
    saveChunks(documentId, chunks);
    // Vectors belong to chunks by position. An old file left in place would attach earlier vectors
    // to the new chunks if embedding is unavailable or fails.
    RagEmbeddingManager::deleteEmbeddings(documentId);

    if (RagEmbeddingManager::isAvailable()) {
      QStringList texts;
      texts.reserve(chunks.size());
      for (const DocumentChunk& chunk : chunks) texts.append(chunk.content);
      try {
        auto embedding = RagEmbeddingManager::embedBatch(texts);
        const auto vectors = co_await std::move(embedding);
        if (!gone()) RagEmbeddingManager::saveEmbeddings(documentId, vectors);
      } catch (const std::exception&) {
        // Without vectors the document is still found by its keywords.
      }
      // Stands after the inner try, so the model is released whether embedding worked or threw.
      RagEmbeddingManager::freeModel();
      if (gone()) co_return;
    }

    RagDocument indexed = document;
    indexed.indexedAt = QDateTime::currentDateTime();
    indexed.chunkCount = chunks.size();
    indexed.status = QStringLiteral("indexed");
    indexed.errorMessage.reset();
    // Read afresh because other documents may have been added, changed or removed during the
    // waits; only this one's record is replaced.
    auto documents = getDocuments(baseId);
    for (RagDocument& stored : documents) {
      if (stored.id != documentId) continue;
      stored = indexed;
      saveDocuments(baseId, documents);
      RAGSearchEngine::invalidateCache(baseId);
      break;
    }
    trackOperationForAnr(std::nullopt);
  } catch (const KnowledgeError& e) {
    // The stored error lets the document show why it failed even when the caller drops the
    // exception.
    markFailed(document, e.textForm());
    trackOperationForAnr(std::nullopt);
    throw;
  } catch (const std::exception& e) {
    markFailed(document, QStringLiteral("Exception: ") + QString::fromUtf8(e.what()));
    trackOperationForAnr(std::nullopt);
    throw;
  }
}

namespace {

// One base's chunks prepared for ranking, kept until the store or the vectors change.
struct PreparedBase {
  quint64 storeRevision = 0;
  quint64 vectorsRevision = 0;
  // Whether the model was available at build time. Without it the vector files are not read, so a
  // model that appears or goes away calls for a new build.
  bool withVectors = false;
  std::shared_ptr<const PreparedChunks> prepared;
};

// Holds one entry per base id. Entries share their table by pointer, so a search that is still
// ranking keeps its table when the entry is replaced.
QHash<QString, PreparedBase>& preparedBases() {
  static QHash<QString, PreparedBase> bases;
  return bases;
}

struct BuiltBase {
  std::shared_ptr<const PreparedChunks> prepared;
  QStringList incompleteKeys;  // lists that did not decode in full, to keep aside
};

// Decodes the stored chunk lists, reads the vector files and prepares the whole; runs on the
// search worker and touches nothing shared.
BuiltBase buildBase(const QList<QPair<QString, QString>>& lists, bool withVectors) {
  BuiltBase out;
  QList<DocumentChunk> chunks;
  ChunkVectors vectors;
  // Keeps a document id that is listed twice from having its vector file read twice.
  QSet<QString> seen;
  for (const auto& [documentId, text] : lists) {
    QList<DocumentChunk> own;
    if (!text.isEmpty()) {
      const json parsed = json::parse(text.toStdString(), nullptr, false);
      bool incomplete = !parsed.is_array();
      if (!incomplete) {
        own.reserve(qsizetype(parsed.size()));
        for (const json& item : parsed) {
          if (auto record = DocumentChunk::fromJson(item))
            own.append(std::move(*record));
          else
            incomplete = true;
        }
      }
      // The worker only reports the key; preparedChunks does the keeping aside back on its own
      // thread.
      if (incomplete) out.incompleteKeys.append(chunksKey(documentId));
    }
    if (withVectors && !seen.contains(documentId)) {
      seen.insert(documentId);
      if (const auto stored = RagEmbeddingManager::loadEmbeddings(documentId)) {
        // Chunk i takes vector i, up to the shorter of the two lists. With five chunks and three
        // vectors, as after two new snippets, the last two chunks have none.
        const qsizetype n = std::min(own.size(), stored->size());
        for (qsizetype i = 0; i < n; ++i) vectors.insert(own.at(i).id, stored->at(i));
      }
    }
    chunks.append(std::move(own));
  }
  out.prepared = RAGSearchEngine::prepare(std::move(chunks), vectors);
  return out;
}

// Runs a search step on a worker started for it and ended after it, so that a large base never
// holds up the UI thread (and no thread outlives the app).
template <typename R>
QCoro::Task<R> onSearchWorker(std::function<R()> work) {
  auto worker = std::make_unique<platform::WorkerThread>(QStringLiteral("kb-search"));
  auto running = worker->run<R>(std::move(work), QCoreApplication::instance());
  auto result = co_await std::move(running);
  // The thread is ended before the result is looked at, so the error path does not leave it
  // running. A failure in the work comes back in the result and is thrown from here as a
  // KnowledgeError.
  worker.reset();
  if (!result.ok()) throw KnowledgeError(result.error);
  co_return std::move(*result.value);
}

}  // namespace

QCoro::Task<std::shared_ptr<const PreparedChunks>> RAGManager::preparedChunks(QString knowledgeBaseId) {
  // Both revisions are read before the chunk texts and before any wait, so a change made during
  // the build shows up in the comparison at the end.
  const quint64 storeRevision = KnowledgeStore::instance().revision();
  const quint64 vectorsRevision = RagEmbeddingManager::revision();
  const bool withVectors = RagEmbeddingManager::isAvailable();
  const auto cached = preparedBases().constFind(knowledgeBaseId);
  if (cached != preparedBases().constEnd() && cached->storeRevision == storeRevision &&
      cached->vectorsRevision == vectorsRevision && cached->withVectors == withVectors)
    co_return cached->prepared;
  // Only the raw texts are read here; decoding and preparing them is the worker's.
  QList<QPair<QString, QString>> lists;
  for (const RagDocument& document : getDocuments(knowledgeBaseId)) {
    if (document.status != QLatin1String("indexed")) continue;
    // A document without a stored chunk list passes an empty text, which buildBase takes as no
    // chunks and not as damage.
    lists.append({document.id, KnowledgeStore::instance().text(chunksKey(document.id)).value_or(QString())});
  }
  auto building = onSearchWorker<BuiltBase>([lists, withVectors]() { return buildBase(lists, withVectors); });
  BuiltBase built = co_await std::move(building);
  // A list that did not decode in full is kept aside as a read on this thread does it.
  for (const QString& key : built.incompleteKeys) readRecords<DocumentChunk>(key);
  // Cached only if neither revision moved during the build. Otherwise this caller still gets the
  // table it asked for, and the next call builds a new one.
  if (KnowledgeStore::instance().revision() == storeRevision && RagEmbeddingManager::revision() == vectorsRevision)
    preparedBases().insert(knowledgeBaseId, {storeRevision, vectorsRevision, withVectors, built.prepared});
  co_return built.prepared;
}

// Prepares the chunks, embeds the query, then ranks. When no usable query vector comes back, the
// ranking goes on without one and only minScore applies.
QCoro::Task<QList<SearchResult>> RAGManager::semanticSearch(QString knowledgeBaseId, QString query, int topK,
                                                            double minScore, double vectorFloor) {
  auto preparing = preparedChunks(knowledgeBaseId);
  const std::shared_ptr<const PreparedChunks> prepared = co_await std::move(preparing);
  // An empty base returns before the query is embedded, so the model is not loaded for nothing.
  if (!prepared || prepared->chunks.isEmpty()) co_return QList<SearchResult>{};

  auto embedding = RagEmbeddingManager::embed(query, EmbeddingTaskType::Query);
  EmbeddingVector queryVector = co_await std::move(embedding);
  // A single NaN or infinity would spread through the whole cosine, so the vector is dropped
  // entirely and the search goes on as if there were none.
  if (queryVector && std::any_of(queryVector->begin(), queryVector->end(), [](double v) { return !std::isfinite(v); }))
    queryVector.reset();
  const bool hybrid = queryVector.has_value();
  if (hybrid) RagEmbeddingManager::freeModel();
  // The stricter limit wins when there is a vector: with minScore 0.1 and vectorFloor 0.3 the
  // floor is 0.3, and without a vector it stays 0.1.
  const double floor = hybrid ? std::max(minScore, vectorFloor) : minScore;
  auto ranking = onSearchWorker<QList<SearchResult>>([prepared, query, queryVector, topK, floor]() {
    return RAGSearchEngine::rank(*prepared, query, queryVector, topK, floor);
  });
  QList<SearchResult> results = co_await std::move(ranking);
  logEvent(QStringLiteral("rag_search_performed"), json{{"result_count", qint64(results.size())}});
  co_return results;
}

// Sources and chunks are numbered from one: a first result with chunk index 4 from notes.txt is
// headed "--- Source 1: notes.txt (Chunk 5) ---". No results give an empty string without the
// opening sentence.
QString RAGManager::buildRAGContext(const QList<SearchResult>& results) {
  if (results.isEmpty()) return {};
  QString text = QStringLiteral("Relevant context from your documents:\n\n");
  for (qsizetype i = 0; i < results.size(); ++i) {
    const DocumentChunk& chunk = results.at(i).chunk;
    QString fileName = QStringLiteral("Unknown");
    const auto it = chunk.metadata.find("fileName");
    // A chunk whose metadata has no text under "fileName" keeps "Unknown"; addCapturedChunk, for
    // one, sets no metadata.
    if (it != chunk.metadata.end() && it->is_string()) fileName = QString::fromStdString(it->get<std::string>());
    text += QStringLiteral("--- Source %1: %2 (Chunk %3) ---\n").arg(i + 1).arg(fileName).arg(chunk.chunkIndex + 1);
    text += chunk.content + QStringLiteral("\n\n");
  }
  return text;
}

// True when the vector file is missing or unreadable, or holds fewer real vectors than there are
// chunks: ten entries of which two are empty count as 8 against 10 chunks. Without a model or
// chunks the answer is false, as reindexEmbeddings would refuse the document anyway.
bool RAGManager::documentNeedsEmbeddingRefresh(const QString& documentId) {
  if (!RagEmbeddingManager::isAvailable()) return false;
  const auto chunks = getChunks(documentId);
  if (chunks.isEmpty()) return false;
  const auto stored = RagEmbeddingManager::loadEmbeddings(documentId);
  if (!stored) return true;
  qsizetype present = 0;
  for (const EmbeddingVector& vector : *stored)
    if (vector) ++present;
  return present < chunks.size();
}

// Embeds the stored chunks again without opening the source file, so it also works for captured
// snippets and for files that have since moved. The chunks themselves and the document's record
// stay unchanged.
QCoro::Task<int> RAGManager::reindexEmbeddings(QString documentId) {
  const auto document = findDocument(documentId);
  if (!document) throw KnowledgeError(QStringLiteral("Document not found."));
  if (document->status != QLatin1String("indexed"))
    throw KnowledgeError(QStringLiteral("Document must be indexed before refreshing embeddings."));
  if (!RagEmbeddingManager::isAvailable()) throw KnowledgeError(QStringLiteral("Embedding model is not downloaded."));
  const auto chunks = getChunks(documentId);
  if (chunks.isEmpty()) throw KnowledgeError(QStringLiteral("Document has no chunks to embed."));
  QStringList texts;
  for (const DocumentChunk& chunk : chunks) texts.append(chunk.content);
  int count = 0;
  bool deleted = false;
  try {
    auto embedding = RagEmbeddingManager::embedBatch(texts);
    const auto vectors = co_await std::move(embedding);
    // Deleted meanwhile: nothing is written for it.
    deleted = !documentExists(document->knowledgeBaseId, documentId);
    for (const EmbeddingVector& vector : vectors)
      if (vector) ++count;
    // A refresh that embedded nothing keeps the vectors the document had: a model that
    // fails to load must not wipe the ones an earlier model made.
    if (!deleted && count > 0) {
      // Empty entries are saved along with the rest. Leaving them out would shift the later
      // vectors onto the wrong chunks.
      RagEmbeddingManager::saveEmbeddings(documentId, vectors);
      RAGSearchEngine::invalidateCache(document->knowledgeBaseId);
    }
  } catch (...) {
    // The rethrow skips the release below, so the model is released here as well.
    RagEmbeddingManager::freeModel();
    throw;
  }
  RagEmbeddingManager::freeModel();
  if (deleted) throw KnowledgeError(QStringLiteral("Document not found."));
  // Not one vector from a model that loaded: the model is what failed, never a success.
  if (count == 0) throw KnowledgeError(knowledge_texts::embeddedNone());
  // Partial success counts as success: 8 vectors for 10 chunks return 8, and
  // documentNeedsEmbeddingRefresh goes on reporting the document.
  co_return count;
}

}  // namespace corvelle::app
