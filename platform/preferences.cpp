/*
 * Keeps settings in one JSON object in memory, with every key prefixed, and writes the whole
 * document back on each change. The prefix must be set before the store opens. A file that cannot
 * be read is moved aside, or else saving is blocked for the run. Getters answer from memory and
 * give nothing when the stored type differs. Larger changes can go through stage, writeStaged and
 * commitStaged, in that order, with a change counter revealing edits made in between.
 */
#include "preferences.h"

#include "app_paths.h"
#include "atomic_file.h"
#include "json_depth.h"
#include "store_problems.h"
#include "unreadable_store.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <utility>

namespace corvelle::platform {

namespace {
QString& prefixStorage() {
  static QString p;
  return p;
}
std::unique_ptr<Preferences>& instanceStorage() {
  static std::unique_ptr<Preferences> p;
  return p;
}
}  // namespace

// The constructor copies the prefix, so a later change would not reach the open store; it is
// refused instead.
bool Preferences::setPrefix(const QString& prefix) {
  if (instanceStorage()) {
    qWarning().noquote() << "Preferences: the key prefix cannot change after the store is open";
    return false;
  }
  prefixStorage() = prefix;
  return true;
}

QString Preferences::prefix() { return prefixStorage(); }

Preferences& Preferences::instance() {
  auto& p = instanceStorage();
  if (!p) {
    p.reset(new Preferences(AppPaths::dataFile(QString::fromLatin1(kFileName))));
    p->load();
  }
  return *p;
}

bool Preferences::isOpen() { return instanceStorage() != nullptr; }

void Preferences::resetForTesting() { instanceStorage().reset(); }

Preferences::Preferences(QString path)
    : _path(std::move(path)),
      _prefix(prefixStorage().toStdString()),
      _values(std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}

Preferences::~Preferences() = default;

void Preferences::load() {
  QFile file(_path);
  // No file is a normal first start: the store is empty and may be saved.
  if (!file.exists()) return;
  QByteArray bytes;
  QString why;
  if (!file.open(QIODevice::ReadOnly)) {
    why = file.errorString();
  } else {
    bytes = file.readAll();
    // readAll returns what it got before a failure, so without this check a partly read file could
    // pass for the whole.
    if (file.error() != QFileDevice::NoError) why = file.errorString();
    file.close();
  }
  bool tooDeep = false;
  if (why.isEmpty()) {
    // Nesting is bounded: saving, copying and comparing recurse into values, and a file
    // nested a few hundred thousand levels deep would overflow the stack at the first save.
    // It is measured in one pass before parsing, so reading stays linear in the file's size.
    // Such a file counts as damaged.
    tooDeep = jsonNestsDeeperThan(std::string_view(bytes.constData(), std::size_t(bytes.size())), kMaxDepth);
    auto parsed =
        tooDeep ? nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded)
                : nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    // Valid JSON of another kind, such as an array, is refused as well, because the store looks
    // values up by key.
    if (!parsed.is_discarded() && parsed.is_object()) {
      *_values = std::move(parsed);
      return;
    }
    why = tooDeep ? QStringLiteral("nested too deeply") : QStringLiteral("not a JSON object");
  }
  // Keep the file for the person to recover from and start with an empty store; when it
  // cannot be moved aside, no save may write over it this run.
  qWarning().noquote() << "Preferences: could not read" << _path << "-" << why;
  if (const QString target = keepDamagedFileAside(_path, QStringLiteral("Preferences")); !target.isEmpty()) {
    _loadProblem = target;
  } else {
    qWarning().noquote() << "Preferences: could not read" << _path << "-" << why
                         << "- and could not move it aside; it stays untouched and nothing is saved";
    // Blocks save() and marks staged copies as not writable.
    _keptUnread = true;
    _loadProblem = _path;
  }
}

// Hands the problem out once; a second call gives nullopt.
std::optional<QString> Preferences::takeLoadProblem() { return std::exchange(_loadProblem, std::nullopt); }

bool Preferences::save() {
  if (_keptUnread) {
    // The file on disk could not be read: writing would replace what it holds.
    reportStoreProblem(StoreProblem::NotSaved, _path);
    return false;
  }
  const std::string text = _values->dump(1);
  QString error;
  if (!writeFileAtomically(_path, QByteArray::fromStdString(text), &error)) {
    qWarning().noquote() << "Preferences: could not save" << _path << "-" << error;
    // The change stays in memory for this run; the person hears that it is not on disk.
    reportStoreProblem(StoreProblem::NotSaved, error);
    return false;
  }
  return true;
}

// With the prefix "a." the key "theme" is stored as "a.theme"; with an empty prefix it stays
// "theme".
std::string Preferences::storedKey(const QString& key) const { return _prefix + key.toStdString(); }

// The pointer leads into the document and is good only until the next change, as ordered_json
// keeps its members in a vector that may move them.
const nlohmann::ordered_json* Preferences::find(const QString& key) const {
  auto it = _values->find(storedKey(key));
  return it == _values->end() ? nullptr : &*it;
}

bool Preferences::put(const QString& key, nlohmann::ordered_json value) {
  (*_values)[storedKey(key)] = std::move(value);
  // Counted even if the save fails, because memory has changed either way and a pending
  // commitStaged must notice.
  ++_stamp;
  return save();
}

std::optional<bool> Preferences::getBool(const QString& key) const {
  auto v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<qint64> Preferences::getInt(const QString& key) const {
  auto v = find(key);
  // A float such as 3.0 is not accepted here, and getDouble in turn refuses the integer 3.
  // setDouble(3.0) is written as 3.0, so it comes back as a float.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<qint64>();
}

std::optional<double> Preferences::getDouble(const QString& key) const {
  auto v = find(key);
  if (!v || !v->is_number_float()) return std::nullopt;
  return v->get<double>();
}

std::optional<QString> Preferences::getString(const QString& key) const {
  auto v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->get<std::string>());
}

std::optional<QStringList> Preferences::getStringList(const QString& key) const {
  auto v = find(key);
  if (!v || !v->is_array()) return std::nullopt;
  QStringList out;
  for (const auto& item : *v) {
    // One item that is not a string makes the whole list count as absent, rather than returning a
    // shortened one.
    if (!item.is_string()) return std::nullopt;
    out.append(QString::fromStdString(item.get<std::string>()));
  }
  return out;
}

std::optional<nlohmann::ordered_json> Preferences::getJson(const QString& key) const {
  auto v = find(key);
  if (!v) return std::nullopt;
  return *v;
}

bool Preferences::containsKey(const QString& key) const { return find(key) != nullptr; }

QStringList Preferences::getKeys() const {
  QStringList keys;
  for (auto it = _values->begin(); it != _values->end(); ++it) {
    const std::string& k = it.key();
    // Keys without the prefix are left out, and the others lose it: with "a.", "a.theme" gives
    // "theme" and "b.theme" is skipped.
    if (k.size() >= _prefix.size() && k.compare(0, _prefix.size(), _prefix) == 0)
      keys.append(QString::fromStdString(k.substr(_prefix.size())));
  }
  return keys;
}

bool Preferences::setBool(const QString& key, bool value) { return put(key, value); }
bool Preferences::setInt(const QString& key, qint64 value) { return put(key, value); }
bool Preferences::setDouble(const QString& key, double value) { return put(key, value); }
bool Preferences::setString(const QString& key, const QString& value) { return put(key, value.toStdString()); }

bool Preferences::setStringList(const QString& key, const QStringList& value) {
  auto arr = nlohmann::ordered_json::array();
  for (const QString& s : value) arr.push_back(s.toStdString());
  return put(key, std::move(arr));
}

bool Preferences::setJson(const QString& key, const nlohmann::ordered_json& value) { return put(key, value); }

bool Preferences::setMany(const std::vector<std::pair<QString, nlohmann::ordered_json>>& values) {
  // All values go in before a single save, so the file gets them together; for a repeated key the
  // last one wins.
  for (const auto& [key, value] : values) (*_values)[storedKey(key)] = value;
  ++_stamp;
  return save();
}

// Builds the document as it would be with `values` in it, leaving the store unchanged. The full
// copy shares nothing with the live document, and the stamp records which state it was taken from.
Preferences::Staged Preferences::stage(const std::vector<std::pair<QString, nlohmann::ordered_json>>& values) const {
  auto document = std::make_shared<nlohmann::ordered_json>(*_values);
  for (const auto& [key, value] : values) (*document)[storedKey(key)] = value;
  return {std::move(document), _stamp, _path, !_keptUnread};
}

// Works from the staged copy alone and reads nothing from the live store. Memory does not have the
// values until commitStaged.
bool Preferences::writeStaged(const Staged& staged, QString* error) {
  if (!staged.writable || !staged.document) {
    if (error) *error = QStringLiteral("the preferences file could not be read at start; it is not written over");
    return false;
  }
  return writeFileAtomically(staged.path, QByteArray::fromStdString(staged.document->dump(1)), error);
}

// Takes the staged values into memory. It is meant to follow a successful writeStaged: with an
// unchanged stamp it writes nothing and relies on the staged file. For example, if stage() saw
// stamp 4 and a setBool made it 5, committing with 4 saves again.
bool Preferences::commitStaged(const std::vector<std::pair<QString, nlohmann::ordered_json>>& values, quint64 stamp) {
  const bool changedMeanwhile = _stamp != stamp;
  for (const auto& [key, value] : values) (*_values)[storedKey(key)] = value;
  // Nothing to add and nothing changed, so the stamp stays and other staged copies remain current.
  if (values.empty() && !changedMeanwhile) return true;
  ++_stamp;
  // A change saved after stage() wrote a file without the staged values, or the staged file
  // went over that change: memory holds both.
  return changedMeanwhile ? save() : true;
}

bool Preferences::remove(const QString& key) {
  // An absent key is already removed: success, with no write and no new stamp.
  if (_values->erase(storedKey(key)) == 0) return true;
  ++_stamp;
  return save();
}

}  // namespace corvelle::platform
