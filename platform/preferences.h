#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvelle::platform {

// The process-wide key-value store of settings and small records: one JSON object in
// <data dir>/preferences.json, every key stored under a prefix, loaded once into memory.
// Reads are from memory; each write updates memory at once and saves the file
// atomically before it returns. UI thread only.
class Preferences {
 public:
  static constexpr const char* kFileName = "preferences.json";
  // Arrays and objects nested deeper than this make the file count as damaged.
  static constexpr int kMaxDepth = 64;

  // Must come before the first instance(); later it is refused (false) and logged.
  static bool setPrefix(const QString& prefix);
  static QString prefix();

  // Opens the store on first use (loading the file) and hands out the same instance after.
  static Preferences& instance();
  static bool isOpen();

  // Drops the open instance so the next instance() loads the file again; tests only.
  static void resetForTesting();

  // Typed reads: nullopt when the key is absent or holds a value of another type.
  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  std::optional<double> getDouble(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;
  // The stored value as it is, for readers that must keep what they cannot use.
  std::optional<nlohmann::ordered_json> getJson(const QString& key) const;

  bool getBool(const QString& key, bool fallback) const { return getBool(key).value_or(fallback); }
  qint64 getInt(const QString& key, qint64 fallback) const { return getInt(key).value_or(fallback); }
  double getDouble(const QString& key, double fallback) const { return getDouble(key).value_or(fallback); }
  QString getString(const QString& key, const QString& fallback) const { return getString(key).value_or(fallback); }

  bool containsKey(const QString& key) const;
  // Every key under the prefix, without it.
  QStringList getKeys() const;

  // Each returns whether the value reached the file.
  bool setBool(const QString& key, bool value);
  bool setInt(const QString& key, qint64 value);
  bool setDouble(const QString& key, double value);
  bool setString(const QString& key, const QString& value);
  bool setStringList(const QString& key, const QStringList& value);
  bool setJson(const QString& key, const nlohmann::ordered_json& value);
  // Several values with one save of the file (a restore sets thousands).
  bool setMany(const std::vector<std::pair<QString, nlohmann::ordered_json>>& values);

  // A save made off the UI thread: stage() copies the store with the values set (UI thread),
  // writeStaged() writes that copy to the file (any thread), and commitStaged() then takes
  // the values into memory, saving again only when the store changed after stage().
  struct Staged {
    std::shared_ptr<const nlohmann::ordered_json> document;
    quint64 stamp = 0;
    QString path;
    bool writable = false;  // false when the file on disk could not be read at load
  };
  Staged stage(const std::vector<std::pair<QString, nlohmann::ordered_json>>& values) const;
  static bool writeStaged(const Staged& staged, QString* error);
  bool commitStaged(const std::vector<std::pair<QString, nlohmann::ordered_json>>& values, quint64 stamp);
  bool remove(const QString& key);

  QString filePath() const { return _path; }

  // Where the file kept aside at load went (it could not be read or parsed), or the file's own
  // path when it could not be moved and every save is refused this run; once, then none.
  std::optional<QString> takeLoadProblem();

 private:
  explicit Preferences(QString path);

 public:
  ~Preferences();

 private:
  void load();
  bool save();
  bool put(const QString& key, nlohmann::ordered_json value);
  const nlohmann::ordered_json* find(const QString& key) const;
  std::string storedKey(const QString& key) const;

  QString _path;
  std::string _prefix;
  std::unique_ptr<nlohmann::ordered_json> _values;  // one object
  std::optional<QString> _loadProblem;
  bool _keptUnread = false;  // the file could neither be read nor moved aside
  quint64 _stamp = 0;        // moves on every change in memory
};

}  // namespace corvelle::platform
