/*
 * Lists and unloads the models a server holds in memory, over two different HTTP interfaces.
 * forProfile picks the manager for the profile's backend, and each manager joins its own routes to
 * static functions that build request bodies and read replies. The network part is shared:
 * listBody and postUnload send the request, check the status and turn failures into
 * RemoteModelException. Replies are parsed with JSON exceptions switched off, so a malformed
 * listing ends as an empty list and not as an error.
 */
#include "servers/remote_model_manager.h"

#include "l10n/localization.h"
#include "servers/server_http.h"

#include <QUrl>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

// A missing key and a value of another type both give a null QString, so callers need just one
// isEmpty() test. A number under "name" therefore counts as no name.
QString textOf(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Paths must start with "/", because serverBase has taken one trailing slash off the host: "host/"
// and "/api/ps" join to "host/api/ps".
QUrl route(const QString& host, const char* path) { return QUrl(serverBase(host) + QLatin1String(path)); }

// Listing: the route's status failure passes through, every other failure is wrapped.
QCoro::Task<QByteArray> listBody(QString host, const char* path, HeaderMap headers) {
  // The path stays a bare pointer in the coroutine frame, so callers must pass a string that
  // outlives the task, such as a literal. The host and headers are copied in.
  try {
    auto request = serverRequest("GET", route(host, path), headers, {}, serverWireLimits().modelList);
    ServerResponse response = co_await std::move(request);
    if (response.status != 200)
      throw RemoteModelException(QStringLiteral("GET %1 returned %2").arg(QLatin1String(path)).arg(response.status));
    co_return response.body;
  } catch (const RemoteModelException&) {
    // RemoteModelException is itself a std::exception, so this clause must come first; otherwise
    // the status text from above would be wrapped a second time.
    throw;
  } catch (const std::exception& e) {
    throw RemoteModelException(AppLocalizations::current().serversCouldNotListLoaded(QString::fromUtf8(e.what())));
  }
}

// Sends one unload request and returns normally on success. A refused request reports just the
// status number, while a failure to reach the server names the model, which is why the name is
// passed besides the body.
QCoro::Task<> postUnload(QString host, const char* path, HeaderMap headers, json body, QString name, bool allow204) {
  try {
    auto request = serverRequest("POST", route(host, path), headers, QByteArray::fromStdString(body.dump()),
                                 serverWireLimits().unload);
    ServerResponse response = co_await std::move(request);
    // 204 counts as success just for callers that ask for it; for the others it raises the same
    // error as any other unexpected status.
    if (response.status == 200 || (allow204 && response.status == 204)) co_return;
    throw RemoteModelException(AppLocalizations::current().serversUnloadFailed(QString::number(response.status)));
  } catch (const RemoteModelException&) {
    throw;
  } catch (const std::exception& e) {
    throw RemoteModelException(AppLocalizations::current().serversCouldNotUnload(name, QString::fromUtf8(e.what())));
  }
}

}  // namespace

std::unique_ptr<RemoteModelManager> RemoteModelManager::forProfile(const OllamaProfile& profile,
                                                                   const HeaderMap& headers) {
  // Backend types other than openaiCompatible fall through to the Ollama manager.
  if (profile.backendType == OnlineBackendType::openaiCompatible)
    return std::make_unique<OpenAiCompatRemoteModelManager>(profile.host, headers);
  return std::make_unique<OllamaRemoteModelManager>(profile.host, headers);
}

HeaderMap RemoteModelManager::requestHeaders() const {
  HeaderMap headers;
  // Goes in before the stored headers, so a Content-Type under the same key in the profile is
  // inserted later and takes its place.
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  for (auto it = _headers.cbegin(); it != _headers.cend(); ++it) headers.insert(it.key(), it.value());
  return headers;
}

QList<LoadedModel> OllamaRemoteModelManager::parsePs(const QByteArray& body) {
  QList<LoadedModel> models;
  // The last argument turns parse exceptions off; bad input gives a discarded value, which the
  // next line tests.
  json parsed = json::parse(body.toStdString(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return models;
  auto list = parsed.find("models");
  if (list == parsed.end() || !list->is_array()) return models;
  for (const auto& element : *list) {
    // One element that is not an object drops the whole list, entries already read included,
    // whereas an entry without a name is just skipped.
    if (!element.is_object()) return {};
    LoadedModel m;
    m.name = textOf(element, "name");
    if (m.name.isEmpty()) m.name = textOf(element, "model");
    if (m.name.isEmpty()) continue;
    auto vram = element.find("size_vram");
    auto size = element.find("size");
    // Video memory wins when it is positive, else the total size is used. With size_vram 0 and
    // size 5000 the result is 5000; with 3000 and 5000 it is 3000; with neither field sizeBytes
    // stays unset.
    if (vram != element.end() && vram->is_number_integer() && vram->get<qint64>() > 0)
      m.sizeBytes = vram->get<qint64>();
    else if (size != element.end() && size->is_number_integer())
      m.sizeBytes = size->get<qint64>();
    models << m;
  }
  return models;
}

// A keep_alive of 0 without a prompt asks Ollama to drop the model at once instead of generating
// text.
json OllamaRemoteModelManager::buildUnloadBody(const QString& name) {
  return json{{"model", name.toStdString()}, {"keep_alive", 0}};
}

QCoro::Task<bool> OllamaRemoteModelManager::supportsManagement() {
  try {
    auto request = serverRequest("GET", route(_host, "/api/ps"), requestHeaders(), {}, serverWireLimits().probe);
    ServerResponse response = co_await std::move(request);
    if (response.status != 200) co_return false;
    // Valid JSON of whatever shape is enough here; an empty body does not parse and so answers
    // false.
    co_return !json::parse(response.body.toStdString(), nullptr, false).is_discarded();
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<QList<LoadedModel>> OllamaRemoteModelManager::listLoaded() {
  auto listing = listBody(_host, "/api/ps", requestHeaders());
  const QByteArray body = co_await std::move(listing);
  co_return parsePs(body);
}

QCoro::Task<> OllamaRemoteModelManager::unload(LoadedModel model) {
  auto posting = postUnload(_host, "/api/generate", requestHeaders(), buildUnloadBody(model.name), model.name, false);
  co_await std::move(posting);
}

QList<LoadedModel> OpenAiCompatRemoteModelManager::parseLoadedModels(const QByteArray& body) {
  QList<LoadedModel> models;
  json parsed = json::parse(body.toStdString(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return models;
  auto list = parsed.find("data");
  if (list == parsed.end() || !list->is_array()) return models;
  for (const auto& element : *list) {
    if (!element.is_object()) return {};
    // The route also reports models that are not in memory. The comparison is exact, so a missing
    // state or another spelling leaves the entry out.
    if (textOf(element, "state") != QLatin1String("loaded")) continue;
    LoadedModel m;
    m.name = textOf(element, "id");
    if (m.name.isEmpty()) continue;
    // The first non-empty key wins. An entry with id "a" and identifier "a:2" gets the name "a"
    // and the reference "a:2". Since id is known to be non-empty here, a reference is set for each
    // model returned.
    for (const char* key : {"instance_reference", "identifier", "id"}) {
      const QString ref = textOf(element, key);
      if (!ref.isEmpty()) {
        m.instanceReference = ref;
        break;
      }
    }
    models << m;
  }
  return models;
}

// The reference tells apart instances that share a name; a model built without one falls back to
// its name. The single inner pair starts with a string, so the braces make an object and not an
// array.
json OpenAiCompatRemoteModelManager::buildUnloadBody(const LoadedModel& model) {
  return json{{"model", model.instanceReference.value_or(model.name).toStdString()}};
}

// Asks more than the Ollama probe does: a top-level object with a "data" array. The elements are
// not looked at, so an empty array passes.
bool OpenAiCompatRemoteModelManager::looksLikeManagementApi(int status, const QByteArray& body) {
  if (status != 200) return false;
  json parsed = json::parse(body.toStdString(), nullptr, false);
  return !parsed.is_discarded() && parsed.is_object() && parsed.contains("data") && parsed["data"].is_array();
}

QCoro::Task<bool> OpenAiCompatRemoteModelManager::supportsManagement() {
  try {
    auto request = serverRequest("GET", route(_host, "/api/v1/models"), requestHeaders(), {}, serverWireLimits().probe);
    ServerResponse response = co_await std::move(request);
    co_return looksLikeManagementApi(response.status, response.body);
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<QList<LoadedModel>> OpenAiCompatRemoteModelManager::listLoaded() {
  auto listing = listBody(_host, "/api/v1/models", requestHeaders());
  const QByteArray body = co_await std::move(listing);
  co_return parseLoadedModels(body);
}

QCoro::Task<> OpenAiCompatRemoteModelManager::unload(LoadedModel model) {
  // The body carries the instance reference, while model.name serves the error text. This route
  // may answer 204.
  auto posting = postUnload(_host, "/api/v1/models/unload", requestHeaders(), buildUnloadBody(model), model.name, true);
  co_await std::move(posting);
}

}  // namespace corvelle::app
