/*
 * Turns model references to and from text, grades models into tiers by id, size and tags, and
 * builds the list of models on offer. AgentModelCatalog::load gathers local, cloud and online
 * candidates and hands them to assemble, which grades the local and online ones through
 * ModelTierDetector, drops those under the asked tier and writes the cloud and online refs with
 * AgentModelRef::format. currentModelRef reads the same preferences and answers in the same text
 * form, so its result can be compared directly with the refs of those rows.
 */
#include "agents/model/agent_model_ref.h"

#include "cloud_providers/cloud_provider_manager.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"

#include <QRegularExpression>

#include <exception>

namespace corvelle::app {

namespace {

// The patterns of parseBillions accept any run of digits and dots, so a text such as "1.2.3" can
// arrive here; it fails the conversion and gives no value rather than zero.
std::optional<double> readBillions(const QString& text) {
  bool ok = false;
  const double value = text.toDouble(&ok);
  if (!ok) return std::nullopt;
  return value;
}

platform::Preferences& catalogPrefs() { return platform::Preferences::instance(); }

}  // namespace

// Splits at the first slash only, so "cloud:p1/a/b" gives id "p1" and model "a/b"; a model may
// hold slashes, an id may not.
AgentModelRef AgentModelRef::parse(const QString& text) {
  const std::pair<QLatin1String, AgentModelKind> prefixes[] = {{QLatin1String("cloud:"), AgentModelKind::cloud},
                                                               {QLatin1String("online:"), AgentModelKind::online}};
  for (const auto& [prefix, kind] : prefixes) {
    if (!text.startsWith(prefix)) continue;
    const QString rest = text.mid(prefix.size());
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    // An empty id or an empty model leaves the loop, and the whole text, prefix included, becomes
    // the local model: "cloud:p1/" comes back as local "cloud:p1/".
    if (slash <= 0 || slash == rest.size() - 1) break;
    return AgentModelRef{kind, rest.left(slash), rest.mid(slash + 1)};
  }
  QString model = text;
  // The "local:" mark is dropped here and format does not write it back, so "local:m1" and "m1"
  // give equal references.
  if (model.startsWith(QLatin1String("local:"))) model = model.mid(6);
  return AgentModelRef{AgentModelKind::local, std::nullopt, model};
}

// Undoes parse for a cloud or online reference as long as the id is non-empty and free of slashes
// and the model is non-empty.
QString AgentModelRef::format() const {
  switch (kind) {
    case AgentModelKind::online:
      return QStringLiteral("online:") + id.value_or(QString()) + QLatin1Char('/') + model;
    case AgentModelKind::cloud:
      return QStringLiteral("cloud:") + id.value_or(QString()) + QLatin1Char('/') + model;
    case AgentModelKind::local:
      break;
  }
  return model;
}

QString AgentModelOption::display() const { return label + QStringLiteral("  ·  ") + source; }

// Tests the start of the lower-cased id. tierForLocal asks here first, so a hit settles the tier
// whatever the size or tags say.
std::optional<AgentModelTier> ModelTierDetector::familyOverride(const QString& modelId) {
  const QString id = modelId.toLower();
  if (id.startsWith(QLatin1String("gemma-4n")) || id.startsWith(QLatin1String("gemma-4-e")))
    return AgentModelTier::agentCapable;
  if (id.startsWith(QLatin1String("functiongemma"))) return AgentModelTier::skillCapable;
  return std::nullopt;
}

std::optional<double> ModelTierDetector::parseBillions(const QString& parameterCount) {
  if (parameterCount.isEmpty()) return std::nullopt;
  static const QRegularExpression total(QStringLiteral("\\((?:~)?([\\d.]+)\\s*B\\s+total\\)"));
  static const QRegularExpression plain(QStringLiteral("([\\d.]+)\\s*([MmBb])"));
  // The bracketed total has to be tried first: for "2B (8B total)" the plain pattern would stop at
  // 2, while this one gives 8.
  if (const auto m = total.match(parameterCount); m.hasMatch()) return readBillions(m.captured(1));
  if (const auto m = plain.match(parameterCount); m.hasMatch()) {
    auto value = readBillions(m.captured(1));
    // Brings millions to billions, so "270M" gives 0.27.
    if (value && m.captured(2).toUpper() == QLatin1String("M")) *value /= 1000.0;
    return value;
  }
  return std::nullopt;
}

AgentModelTier ModelTierDetector::tierForLocal(const LocalModel& model) {
  if (const auto tier = familyOverride(model.id)) return *tier;
  const auto billions = parseBillions(model.parameterCount);
  QStringList tags;
  for (const QString& tag : model.supportedTasks) tags << tag.toLower();
  const bool usesTools = tags.contains(QStringLiteral("function calling")) || tags.contains(QStringLiteral("tool use"));
  const bool reasons = tags.contains(QStringLiteral("reasoning"));
  // A size that could not be read is treated like one below 2.0, where only a tool tag lifts the
  // model to skillCapable. At 3.0 a model is skillCapable, or agentCapable with both a tool tag
  // and "reasoning"; from 4.0 on the tags no longer matter.
  if (billions && *billions >= 2.0) {
    if (*billions >= 4.0 || (usesTools && reasons)) return AgentModelTier::agentCapable;
    return AgentModelTier::skillCapable;
  }
  return usesTools ? AgentModelTier::skillCapable : AgentModelTier::notSupported;
}

// Takes the first number directly followed by b or m, spaces aside: "m3.2:3b" gives 3, because a
// colon follows 3.2, and "m1-500m" gives 0.5.
std::optional<double> ModelTierDetector::inferBillionsFromName(const QString& modelName) {
  static const QRegularExpression size(QStringLiteral("(\\d+(?:\\.\\d+)?)\\s*([bBmM])"));
  const auto m = size.match(modelName);
  if (!m.hasMatch()) return std::nullopt;
  auto value = readBillions(m.captured(1));
  if (value && m.captured(2).toUpper() == QLatin1String("M")) *value /= 1000.0;
  return value;
}

AgentModelTier ModelTierDetector::tierForOllama(const QString& modelName) {
  const auto billions = inferBillionsFromName(modelName);
  // A name that shows no size gets the top tier and so passes every minimum in assemble.
  if (!billions) return AgentModelTier::agentCapable;
  if (*billions < 2.0) return AgentModelTier::notSupported;
  if (*billions < 4.0) return AgentModelTier::skillCapable;
  return AgentModelTier::agentCapable;
}

QCoro::Task<QString> AgentModelCatalog::currentModelRef() {
  const QString model = catalogPrefs().getString(QStringLiteral("model"), QString());
  if (model.isEmpty()) co_return QString();
  try {
    const qint64 mode = catalogPrefs().getInt(QStringLiteral("inference_mode"), 0);
    if (mode == 3) {
      const QString provider = catalogPrefs().getString(QStringLiteral("cloud_active_provider"), QString());
      if (!provider.isEmpty()) {
        auto& manager = CloudProviderManager::instance();
        manager.initialize();
        // The provider's own selection wins; the stored model text fills in only when nothing is
        // selected.
        const QString selected = manager.getSelectedModel(provider).value_or(QString());
        co_return AgentModelRef{AgentModelKind::cloud, provider, selected.isEmpty() ? model : selected}.format();
      }
    } else if (mode == 0) {
      if (const auto profile = OllamaProfileManager::getActiveProfile())
        co_return AgentModelRef{AgentModelKind::online, profile->id, model}.format();
    }
  } catch (const std::exception&) {
    // Any failure of the mode, provider or profile reads answers with the local form.
  }
  // Also reached in other modes and when no provider or profile is active.
  co_return model;
}

QCoro::Task<QList<AgentModelOption>> AgentModelCatalog::load(AgentModelTier minTier) {
  auto& library = LocalModelManager::instance();
  auto starting = library.initialize();
  // Stands outside the try blocks, so a failed start ends the whole load, unlike a failure among
  // the cloud or online reads below.
  co_await std::move(starting);

  CloudEntries cloud;
  try {
    auto& manager = CloudProviderManager::instance();
    manager.initialize();
    for (CloudProvider* provider : manager.providers()) {
      const QString id = provider->providerId();
      const QString key = manager.getApiKey(id).value_or(QString());
      if (key.isEmpty() && !provider->isKeyOptional()) continue;
      const QString selected = manager.getSelectedModel(id).value_or(QString());
      // A cloud reference needs a model part to parse back as cloud, so a provider without a
      // selection gets no row.
      if (selected.isEmpty()) continue;
      cloud.order.append(id);
      cloud.names.insert(id, provider->providerName());
      cloud.selected.insert(id, selected);
    }
  } catch (const std::exception&) {
    // The cloud rows gathered so far stay.
  }

  std::optional<QString> onlineModel;
  std::optional<QString> profileId;
  std::optional<QString> profileName;
  try {
    if (catalogPrefs().getInt(QStringLiteral("inference_mode"), 0) == 0) {
      const auto profile = OllamaProfileManager::getActiveProfile();
      const QString model = catalogPrefs().getString(QStringLiteral("model"), QString());
      if (profile && !model.isEmpty()) {
        onlineModel = model;
        profileId = profile->id;
        profileName = profile->name;
      }
    }
  } catch (const std::exception&) {
    // assemble decides on the online row by onlineModel alone, so clearing it is enough even if
    // the profile values were already set.
    onlineModel.reset();
  }
  co_return assemble(cloud, library.downloadedModels(), minTier, onlineModel, profileId, profileName);
}

QList<AgentModelOption> AgentModelCatalog::assemble(const CloudEntries& cloud, const QList<LocalModel>& downloaded,
                                                    AgentModelTier minTier, const std::optional<QString>& onlineModel,
                                                    const std::optional<QString>& onlineProfileId,
                                                    const std::optional<QString>& onlineProfileName) {
  QList<AgentModelOption> options;
  for (const LocalModel& model : downloaded) {
    const AgentModelTier tier = ModelTierDetector::tierForLocal(model);
    // Relies on the order in which AgentModelTier declares its values; reordering them would
    // change which models are offered.
    if (tier < minTier) continue;
    options.append({model.id, model.name, QStringLiteral("On-device"), tier});
  }
  if (minTier <= AgentModelTier::agentCapable) {
    for (const QString& id : cloud.order) {
      const QString selected = cloud.selected.value(id);
      options.append({AgentModelRef{AgentModelKind::cloud, id, selected}.format(), selected, cloud.names.value(id, id),
                      AgentModelTier::agentCapable});
    }
  }
  if (onlineModel) {
    const AgentModelTier tier = ModelTierDetector::tierForOllama(*onlineModel);
    if (tier >= minTier) {
      options.append({AgentModelRef{AgentModelKind::online, onlineProfileId.value_or(QString()), *onlineModel}.format(),
                      *onlineModel, onlineProfileName.value_or(QStringLiteral("Online server")), tier});
    }
  }
  return options;
}

// A ref without a row is judged by its form. "cloud:p1/m" counts as agentCapable, but "cloud:p1"
// has no model part, parses as local and gets skillCapable.
AgentModelTier AgentModelCatalog::tierForRef(const QString& ref, const QList<AgentModelOption>& options) {
  for (const auto& option : options)
    if (option.ref == ref) return option.tier;
  return AgentModelRef::parse(ref).kind == AgentModelKind::cloud ? AgentModelTier::agentCapable
                                                                 : AgentModelTier::skillCapable;
}

}  // namespace corvelle::app
