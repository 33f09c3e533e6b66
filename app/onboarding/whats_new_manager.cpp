/*
 * Loads the release notes from a JSON file and decides which of them a person has not yet seen.
 * Initialization fixes the current version and reads the notes once, keeping those behind flags
 * too; the queries then filter by flag and compare versions with the last seen one held in the
 * preferences. Marking as seen writes the current version there, which ends the new state until a
 * higher version runs. The test overrides are read during loading, so they must be set before
 * initialization.
 */
#include "onboarding/whats_new_manager.h"

#include "characters/character_manager.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "tool_turns/orvik_chat_turn.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace corvelle::app {

namespace {

// The notes are written for each release; a file this large is no notes file.
constexpr qint64 kMaxAssetBytes = 1 << 20;

// A separate versionSet is needed because an absent version is itself a valid override, meaning
// that the app's version is unknown.
struct WhatsNewOverrides {
  std::optional<QString> assetPath;
  bool versionSet = false;
  std::optional<QString> version;
};

// Kept apart from the manager, so the overrides survive resetForTesting and apply to the next
// instance.
WhatsNewOverrides& whatsNewOverrides() {
  static WhatsNewOverrides overrides;
  return overrides;
}

std::unique_ptr<WhatsNewManager>& whatsNewStorage() {
  static std::unique_ptr<WhatsNewManager> manager;
  return manager;
}

using CatalogueText = QString (AppLocalizations::*)() const;

// The notes of this app's own file name their texts in the catalogue by "l10n", so that they
// show in the person's language; a note without it shows the file's text as written.
struct NoteTexts {
  // Matched exactly against a note's "l10n" value.
  const char* name;
  CatalogueText title;
  CatalogueText description;
  CatalogueText action;  // null: no button text of its own
};

const NoteTexts kNoteTexts[] = {
    {"image_studio", &AppLocalizations::onboardingTutorialsNoteImageStudioTitle,
     &AppLocalizations::onboardingTutorialsNoteImageStudioDescription, nullptr},
    {"voice_notes", &AppLocalizations::onboardingTutorialsNoteVoiceNotesTitle,
     &AppLocalizations::onboardingTutorialsNoteVoiceNotesDescription,
     &AppLocalizations::onboardingTutorialsNoteVoiceNotesAction},
    {"wiki", &AppLocalizations::onboardingTutorialsNoteWikiTitle,
     &AppLocalizations::onboardingTutorialsNoteWikiDescription, &AppLocalizations::onboardingTutorialsNoteWikiAction},
    {"schedules", &AppLocalizations::onboardingTutorialsNoteSchedulesTitle,
     &AppLocalizations::onboardingTutorialsNoteSchedulesDescription, nullptr},
    {"mini_apps", &AppLocalizations::onboardingTutorialsNoteMiniAppsTitle,
     &AppLocalizations::onboardingTutorialsNoteMiniAppsDescription, nullptr},
    {"tours", &AppLocalizations::onboardingTutorialsNoteToursTitle,
     &AppLocalizations::onboardingTutorialsNoteToursDescription, &AppLocalizations::onboardingTutorialsNoteToursAction},
    {"characters", &AppLocalizations::onboardingTutorialsNoteCharactersTitle,
     &AppLocalizations::onboardingTutorialsNoteCharactersDescription, nullptr},
};

// Throws on a missing or non-text value. The loader catches this outside its loops, so one bad
// note discards the whole file, not just itself.
QString requiredText(const nlohmann::ordered_json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string())
    throw std::runtime_error(std::string("a note has no text \"") + key + '"');
  return QString::fromStdString(it->get<std::string>());
}

// A missing key and an explicit null both mean no value; any other type that is not text fails the
// load.
std::optional<QString> optionalText(const nlohmann::ordered_json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("a note's \"") + key + "\" is not text");
  return QString::fromStdString(it->get<std::string>());
}

// Runs during loading, so the texts are in the language current at that moment. An unknown name
// leaves the note's own texts in place.
void applyCatalogueTexts(NewFeature& note, const QString& name) {
  const AppLocalizations& l = AppLocalizations::current();
  for (const NoteTexts& texts : kNoteTexts) {
    if (name != QLatin1String(texts.name)) continue;
    note.title = (l.*texts.title)();
    note.description = (l.*texts.description)();
    // The label is only translated, never added: a note without a button in the file stays without
    // one.
    if (texts.action && note.actionLabel) note.actionLabel = (l.*texts.action)();
    return;
  }
}

}  // namespace

WhatsNewManager& WhatsNewManager::instance() {
  auto& s = whatsNewStorage();
  if (!s) s.reset(new WhatsNewManager());
  return *s;
}

// Destroys the instance, so references obtained earlier become invalid. The next instance() call
// builds a fresh manager, which needs initialize again.
void WhatsNewManager::resetForTesting() { whatsNewStorage().reset(); }

void WhatsNewManager::setAssetPathForTesting(const QString& path) {
  // An empty path removes the override and brings back the built-in asset path.
  whatsNewOverrides().assetPath = path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

void WhatsNewManager::setCurrentVersionForTesting(const std::optional<QString>& version) {
  whatsNewOverrides().versionSet = true;
  whatsNewOverrides().version = version;
}

void WhatsNewManager::initialize(platform::Preferences* prefs) {
  // Only the pointer is kept, so the preferences must outlive the manager's use of them.
  _prefs = prefs;
  if (whatsNewOverrides().versionSet) {
    _currentVersion = whatsNewOverrides().version;
  } else {
    const QString version = QCoreApplication::applicationVersion();
    _currentVersion = version.isEmpty() ? std::nullopt : std::optional<QString>(version);
  }
  // Every flag is accepted here because flags are checked again on each query; a feature switched
  // on later then shows its notes without a reload.
  _notes = loadFeaturesByVersion([](const QString&) { return true; });
}

// All or nothing: the result holds every version of the file, or is empty after a failure, which
// is logged and not passed on to the caller.
WhatsNewManager::NotesByVersion WhatsNewManager::loadFeaturesByVersion(const FlagResolver& accepts) {
  const QString path = whatsNewOverrides().assetPath.value_or(QString::fromLatin1(kAssetPath));
  try {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot open " + path.toStdString());
    if (file.size() > kMaxAssetBytes) throw std::runtime_error("the file is larger than 1 MiB");
    // Asking for one byte beyond the limit exposes a file whose reported size was too small, such
    // as one that grew after the check above. Exactly 1048576 bytes still pass.
    const QByteArray bytes = file.read(kMaxAssetBytes + 1);
    if (bytes.size() > kMaxAssetBytes) throw std::runtime_error("the file is larger than 1 MiB");
    // ordered_json keeps the versions in the file's order.
    const auto document = nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (!document.is_object()) throw std::runtime_error("the file is not a JSON object");
    NotesByVersion notes;
    for (const auto& [version, value] : document.items()) {
      if (!value.is_object()) throw std::runtime_error("version " + version + " is not an object");
      auto features = value.find("features");
      if (features == value.end() || !features->is_array())
        throw std::runtime_error("version " + version + " has no \"features\" list");
      QList<NewFeature> kept;
      for (const auto& element : *features) {
        if (!element.is_object()) throw std::runtime_error("a note of " + version + " is not an object");
        const auto& note = element;
        NewFeature feature{requiredText(note, "title"),       requiredText(note, "description"),
                           requiredText(note, "icon"),        optionalText(note, "actionLabel"),
                           optionalText(note, "actionRoute"), optionalText(note, "requiresFlag")};
        // Read before the flag check, so a malformed value fails the load even for a note that
        // would be skipped.
        const std::optional<QString> texts = optionalText(note, "l10n");
        if (feature.requiresFlag && !accepts(*feature.requiresFlag)) continue;
        if (texts) applyCatalogueTexts(feature, *texts);
        kept.append(feature);
      }
      // A version is kept even when no note of it was accepted.
      notes.append({QString::fromStdString(version), kept});
    }
    return notes;
  } catch (const std::exception& e) {
    qDebug().noquote() << "[WhatsNewManager] Failed to load whats_new.json: " + QString::fromUtf8(e.what());
    return {};
  }
}

// Returns 1, 0 or -1 by comparing three numbers, not text: "1.10.0" is above "1.9.3" because 10
// exceeds 9. Missing pieces count as 0, so "1.2" equals "1.2.0", and an empty string reads as
// 0.0.0.
int WhatsNewManager::compareVersions(const QString& a, const QString& b) {
  const auto numbers = [](const QString& text) {
    QList<qint64> out;
    for (const QString& piece : text.split(u'.')) {
      bool ok = false;
      const qint64 n = piece.toLongLong(&ok, 10);
      // "3+45" and "-1" are no version numbers.
      out.append(ok && !piece.startsWith(u'+') && !piece.startsWith(u'-') ? n : 0);
    }
    while (out.size() < 3) out.append(0);
    return out;
  };
  const QList<qint64> x = numbers(a), y = numbers(b);
  for (int i = 0; i < 3; ++i) {
    if (x.at(i) != y.at(i)) return x.at(i) > y.at(i) ? 1 : -1;
  }
  return 0;
}

bool WhatsNewManager::defaultFlagResolver(const QString& flag) {
  if (flag == QLatin1String("rp_characters_enabled")) return CharacterFeature::enabled();
  if (flag == QLatin1String("image_studio_enabled") || flag == QLatin1String("notes_enabled")) return true;
  if (flag == QLatin1String("orvik_enabled")) return OrvikFeature::enabled();
  // An unknown flag counts as off, so a note that requires one stays hidden until the flag is
  // added here.
  return false;
}

QList<NewFeature> WhatsNewManager::shown(const QList<NewFeature>& notes) {
  QList<NewFeature> out;
  for (const NewFeature& note : notes)
    if (!note.requiresFlag || defaultFlagResolver(*note.requiresFlag)) out.append(note);
  return out;
}

std::optional<QString> WhatsNewManager::lastSeenVersion() const {
  // Without preferences the answer is the same as for a person who has never seen any notes.
  if (!_prefs) return std::nullopt;
  return _prefs->getString(QString::fromLatin1(kLastSeenKey));
}

bool WhatsNewManager::hasNewFeatures() const {
  const std::optional<QString> lastSeen = lastSeenVersion();
  // With nothing recorded this is true even if the current version is unknown or has no notes, so
  // callers may still get an empty list.
  if (!lastSeen) return true;
  if (!_currentVersion) return false;
  // The same version or a downgrade brings nothing new.
  return compareVersions(*_currentVersion, *lastSeen) == 1;
}

void WhatsNewManager::markAsSeen() {
  // Does nothing before initialization or without a known version, so the stored value is never
  // replaced by an empty one.
  if (_prefs && _currentVersion) _prefs->setString(QString::fromLatin1(kLastSeenKey), *_currentVersion);
}

QList<NewFeature> WhatsNewManager::getFeaturesForCurrentVersion() const {
  if (!_currentVersion) return {};
  // Versions are matched as exact text here, unlike in compareVersions: notes under "1.2" are not
  // found for "1.2.0".
  for (const auto& [version, notes] : _notes)
    if (version == *_currentVersion) return shown(notes);
  return {};
}

QList<NewFeature> WhatsNewManager::getNewFeatures() const {
  const std::optional<QString> lastSeen = lastSeenVersion();
  // A first run gets the current version's notes alone, not the whole history.
  if (!lastSeen) return getFeaturesForCurrentVersion();
  // Collects notes of each version above the last seen one, in the file's order: with 1.2.0 seen
  // and 1.4.0, 1.3.0 and 1.2.0 listed, those of 1.4.0 come first, then 1.3.0.
  QList<NewFeature> out;
  for (const auto& [version, notes] : _notes)
    if (compareVersions(version, *lastSeen) == 1) out.append(shown(notes));
  return out;
}

}  // namespace corvelle::app
