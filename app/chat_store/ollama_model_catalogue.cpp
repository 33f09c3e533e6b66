/*
 * Offers a fixed list of Ollama models to download and carries a chosen one through to being the
 * current model. A search text first narrows the list; when it names something the list lacks, or
 * carries a tag, it can be pulled as typed after a check against the public library. Progress
 * lines of a running pull are turned into display text and a fraction. When a pull ends, the
 * server's own listing decides whether the model becomes current, and session and preferences are
 * then updated together. Servers that speak the OpenAI protocol take a shorter path, where the
 * typed id is accepted without asking the server.
 */
#include "chat_store/ollama_model_catalogue.h"

#include "chat_session/session_state.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "servers/ollama_server_api.h"
#include "servers/openai_compatible_client.h"
#include "servers/server_http.h"

#include <QUrl>

#include <cmath>

namespace corvelle::app {

using platform::Preferences;

// Goes through defaultVariant(), so the size shown belongs to the variant that would be selected.
// An entry without variants gives an empty string.
QString OllamaCatalogModel::defaultSize() const {
  const auto v = defaultVariant();
  return v ? v->size : QString();
}

// The recommended flag outranks position: were "12b" the flagged variant of gemma3, it would be
// chosen although "4b" stands first. The position only matters when no variant is flagged, and an
// entry without variants yields nothing, which callers must handle.
std::optional<OllamaModelVariant> OllamaCatalogModel::defaultVariant() const {
  for (const auto& v : variants)
    if (v.recommended) return v;
  if (!variants.isEmpty()) return variants.first();
  return std::nullopt;
}

// Both sides are lower-cased, so the test ignores case and finds the text anywhere inside a field.
// Variant tags are not searched: "70b" finds llama3.3 only because its description mentions 70B,
// while "34b" finds nothing although codellama has such a variant. An empty query matches every
// entry.
bool OllamaCatalogModel::matchesSearch(const QString& query) const {
  const QString q = query.toLower();
  if (name.toLower().contains(q) || displayName.toLower().contains(q) || description.toLower().contains(q)) return true;
  for (const auto& c : capabilities)
    if (c.toLower().contains(q)) return true;
  return false;
}

// Built on the first call and kept until the program ends, so the returned reference and
// references to its entries stay valid. The order of the entries is the order in which
// catalogueMatches() returns them.
const QList<OllamaCatalogModel>& ollamaModelCatalogue() {
  // The braces fill the structs by position: name, display name, description, capabilities, then
  // variants as tag, size, description and recommended flag. Two swapped strings would still
  // compile, so keep the order when adding an entry. The name must be the one the server knows,
  // since fullName() builds "name:tag" from it and installed models are recognised by it. A
  // variant without a description holds std::nullopt rather than an empty string.
  static const QList<OllamaCatalogModel> catalogue{
      {QStringLiteral("llama3.3"),
       QStringLiteral("Llama 3.3"),
       QStringLiteral("Meta's latest — 70B quality in a fast 8B package"),
       {QStringLiteral("general"), QStringLiteral("tools")},
       {{QStringLiteral("70b"), QStringLiteral("40 GB"), QStringLiteral("Best open model quality"), true}}},
      {QStringLiteral("llama3.2"),
       QStringLiteral("Llama 3.2"),
       QStringLiteral("Meta's lightweight model for general tasks"),
       {QStringLiteral("general"), QStringLiteral("tools")},
       {{QStringLiteral("3b"), QStringLiteral("2.0 GB"), QStringLiteral("Fast and lightweight"), true},
        {QStringLiteral("1b"), QStringLiteral("1.3 GB"), QStringLiteral("Ultra-compact"), false}}},
      {QStringLiteral("gemma3"),
       QStringLiteral("Gemma 3"),
       QStringLiteral("Google's latest with vision and multilingual support"),
       {QStringLiteral("general"), QStringLiteral("vision")},
       {{QStringLiteral("4b"), QStringLiteral("3.3 GB"), QStringLiteral("Compact with vision"), true},
        {QStringLiteral("12b"), QStringLiteral("8.1 GB"), QStringLiteral("Higher quality"), false},
        {QStringLiteral("27b"), QStringLiteral("17 GB"), QStringLiteral("Best quality"), false},
        {QStringLiteral("1b"), QStringLiteral("815 MB"), QStringLiteral("Ultra-small"), false}}},
      {QStringLiteral("mistral-small"),
       QStringLiteral("Mistral Small"),
       QStringLiteral("Mistral 24B — strong reasoning, tools, multilingual"),
       {QStringLiteral("general"), QStringLiteral("tools"), QStringLiteral("code")},
       {{QStringLiteral("24b"), QStringLiteral("14 GB"), QStringLiteral("Best Mistral for local use"), true}}},
      {QStringLiteral("mistral-nemo"),
       QStringLiteral("Mistral Nemo"),
       QStringLiteral("Mistral 12B — fast and capable general-purpose model"),
       {QStringLiteral("general"), QStringLiteral("tools")},
       {{QStringLiteral("12b"), QStringLiteral("7.1 GB"), QStringLiteral("Good balance of quality and speed"), true}}},
      {QStringLiteral("phi4"),
       QStringLiteral("Phi-4"),
       QStringLiteral("Microsoft's latest compact model with strong reasoning"),
       {QStringLiteral("general"), QStringLiteral("code"), QStringLiteral("reasoning")},
       {{QStringLiteral("14b"), QStringLiteral("9.1 GB"), QStringLiteral("Best compact model for reasoning"), true}}},
      {QStringLiteral("phi4-mini"),
       QStringLiteral("Phi-4 Mini"),
       QStringLiteral("Microsoft's ultra-compact 3.8B with strong quality"),
       {QStringLiteral("general"), QStringLiteral("code")},
       {{QStringLiteral("3.8b"), QStringLiteral("2.5 GB"), QStringLiteral("Great for limited hardware"), true}}},
      {QStringLiteral("qwen2.5-coder"),
       QStringLiteral("Qwen 2.5 Coder"),
       QStringLiteral("Top-tier open code model — rivals GPT-4 on coding"),
       {QStringLiteral("code"), QStringLiteral("tools")},
       {{QStringLiteral("7b"), QStringLiteral("4.4 GB"), QStringLiteral("Best code model for most users"), true},
        {QStringLiteral("32b"), QStringLiteral("19 GB"), QStringLiteral("Best open code quality"), false},
        {QStringLiteral("1.5b"), QStringLiteral("986 MB"), QStringLiteral("Ultra-fast code completion"), false}}},
      {QStringLiteral("devstral"),
       QStringLiteral("Devstral"),
       QStringLiteral("Mistral's agentic coding model — tool use and SWE tasks"),
       {QStringLiteral("code"), QStringLiteral("tools")},
       {{QStringLiteral("24b"), QStringLiteral("14 GB"), QStringLiteral("Strong agentic coding"), true}}},
      {QStringLiteral("codellama"),
       QStringLiteral("CodeLlama"),
       QStringLiteral("Meta's code-specialized Llama model"),
       {QStringLiteral("code")},
       {{QStringLiteral("7b"), QStringLiteral("3.8 GB"), std::nullopt, true},
        {QStringLiteral("34b"), QStringLiteral("19 GB"), QStringLiteral("Higher quality code generation"), false}}},
      {QStringLiteral("llama3.2-vision"),
       QStringLiteral("Llama 3.2 Vision"),
       QStringLiteral("Meta's multimodal model with image understanding"),
       {QStringLiteral("vision"), QStringLiteral("general")},
       {{QStringLiteral("11b"), QStringLiteral("6.4 GB"), std::nullopt, true},
        {QStringLiteral("90b"), QStringLiteral("52 GB"), QStringLiteral("Best vision quality, very large"), false}}},
      {QStringLiteral("llava"),
       QStringLiteral("LLaVA 1.6"),
       QStringLiteral("Multimodal model — understands images"),
       {QStringLiteral("vision"), QStringLiteral("general")},
       {{QStringLiteral("7b"), QStringLiteral("4.7 GB"), std::nullopt, true},
        {QStringLiteral("34b"), QStringLiteral("19 GB"), QStringLiteral("Higher quality vision"), false}}},
      {QStringLiteral("moondream"),
       QStringLiteral("Moondream"),
       QStringLiteral("Ultra-compact vision model — runs on edge devices"),
       {QStringLiteral("vision")},
       {{QStringLiteral("1.8b"), QStringLiteral("1.7 GB"), QStringLiteral("Small and fast vision"), true}}},
      {QStringLiteral("deepseek-r1"),
       QStringLiteral("DeepSeek R1"),
       QStringLiteral("Advanced reasoning with chain-of-thought"),
       {QStringLiteral("reasoning"), QStringLiteral("general")},
       {{QStringLiteral("8b"), QStringLiteral("4.9 GB"), QStringLiteral("Distilled reasoning"), true},
        {QStringLiteral("32b"), QStringLiteral("19 GB"), QStringLiteral("Stronger reasoning"), false},
        {QStringLiteral("70b"), QStringLiteral("42 GB"), QStringLiteral("Full reasoning capability"), false}}},
      {QStringLiteral("qwq"),
       QStringLiteral("QwQ"),
       QStringLiteral("Alibaba's reasoning model with deep thinking"),
       {QStringLiteral("reasoning"), QStringLiteral("general")},
       {{QStringLiteral("32b"), QStringLiteral("19 GB"), std::nullopt, true}}},
      {QStringLiteral("qwen3.5"),
       QStringLiteral("Qwen 3.5"),
       QStringLiteral("Latest Alibaba MoE — 35B quality at 3B speed, multimodal"),
       {QStringLiteral("general"), QStringLiteral("code"), QStringLiteral("reasoning"), QStringLiteral("vision")},
       {{QStringLiteral("35b-a3b"), QStringLiteral("22 GB"), QStringLiteral("35B total, 3B active — best MoE quality"),
         true}}},
      {QStringLiteral("qwen3"),
       QStringLiteral("Qwen 3"),
       QStringLiteral("MoE — 30B quality at 3B speed, 119 languages"),
       {QStringLiteral("general"), QStringLiteral("code"), QStringLiteral("reasoning")},
       {{QStringLiteral("30b-a3b"), QStringLiteral("18.6 GB"),
         QStringLiteral("30B total, 3B active — fast and capable"), true},
        {QStringLiteral("8b"), QStringLiteral("4.9 GB"), QStringLiteral("Dense 8B — no MoE"), false},
        {QStringLiteral("4b"), QStringLiteral("2.6 GB"), QStringLiteral("Dense 4B — compact"), false},
        {QStringLiteral("0.6b"), QStringLiteral("394 MB"), QStringLiteral("Ultra-small"), false}}},
      {QStringLiteral("smollm2"),
       QStringLiteral("SmolLM2"),
       QStringLiteral("HuggingFace ultra-compact model, great for edge"),
       {QStringLiteral("general")},
       {{QStringLiteral("1.7b"), QStringLiteral("1.0 GB"), QStringLiteral("Compact and fast"), true},
        {QStringLiteral("360m"), QStringLiteral("229 MB"), QStringLiteral("Ultra-small"), false}}},
      {QStringLiteral("tinyllama"),
       QStringLiteral("TinyLlama"),
       QStringLiteral("Ultra-small Llama variant for constrained devices"),
       {QStringLiteral("general")},
       {{QStringLiteral("1.1b"), QStringLiteral("638 MB"), QStringLiteral("Runs on almost anything"), true}}},
  };
  return catalogue;
}

// The empty text is answered without a scan, and the returned list shares its data with the
// catalogue until one of them is changed. Other texts are matched as typed, with blanks at either
// end counting as part of the text.
QList<OllamaCatalogModel> catalogueMatches(const QString& searchText) {
  if (searchText.isEmpty()) return ollamaModelCatalogue();
  QList<OllamaCatalogModel> out;
  for (const auto& m : ollamaModelCatalogue())
    if (m.matchesSearch(searchText)) out << m;
  return out;
}

// A colon means a tag was typed, so "llama3.2:1b" can be pulled directly. "llama" has matches and
// no colon, so the tile stays hidden; "34b" matches no entry and shows it. The colon is tested
// first, which spares the catalogue scan.
bool showsCustomPull(const QString& searchText) {
  return !searchText.isEmpty() && (searchText.contains(QLatin1Char(':')) || catalogueMatches(searchText).isEmpty());
}

// The 7 is the length of ":latest" and must change with that text. "llama3.2:latest" becomes
// "llama3.2", while "llama3.2:1b" comes back unchanged.
QString withoutLatest(const QString& name) { return name.endsWith(QLatin1String(":latest")) ? name.chopped(7) : name; }

bool isCatalogueModelInstalled(const OllamaCatalogModel& model, const QStringList& installedNames) {
  for (const auto& n : installedNames)
    if (n.startsWith(model.name)) return true;
  return false;
}

// Combines the server's status word with its byte counts. The branches are tried in order and the
// first that fits sets the text; a status that fits none is shown as received, so new wording from
// the server still reaches the user.
PullStatus pullStatus(const QString& status, qint64 completed, qint64 total) {
  PullStatus p;
  // Both counts must be at least 1, which rules out a division by zero and leaves the progress
  // indeterminate until bytes have arrived. The conversion to double matters: 512 of 2048 gives
  // 0.25, where integer division would give 0.
  if (total >= 1 && completed >= 1) p.fraction = double(completed) / double(total);
  // The fraction is required as well as the word. With 0.25 the text carries "25"; a "pulling"
  // status without usable counts falls through to the last branch and is shown unchanged.
  if (status.contains(QLatin1String("pulling")) && p.fraction)
    p.text = AppLocalizations::current().serversAddDownloadingLayers(QString::number(std::lround(*p.fraction * 100)));
  else if (status.contains(QLatin1String("verifying")))
    p.text = AppLocalizations::current().serversAddVerifying();
  else if (status.contains(QLatin1String("writing")))
    p.text = AppLocalizations::current().serversAddWritingManifest();
  else if (status.isEmpty())
    p.text = AppLocalizations::current().serversAddPullingManifest();
  else
    p.text = status;
  return p;
}

QString ollamaRegistryBaseUrl() {
  // A missing preference and one of blanks alone both end up empty here, so either selects the
  // default below.
  QString base =
      Preferences::instance().getString(QStringLiteral("ollama_registry_base_url")).value_or(QString()).trimmed();
  if (base.isEmpty()) base = QStringLiteral("https://ollama.com");
  // Callers append a path that begins with "/", so a trailing slash would double it. One slash is
  // removed, not a whole run of them.
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

// The name is taken by value because the coroutine suspends during the request and needs its own
// copy until it resumes. Nothing derived from std::exception leaves the function: a request that
// throws is reported as Failed, which keeps "could not ask" apart from "asked and not there".
QCoro::Task<RegistryCheck> checkOllamaRegistry(QString name) {
  try {
    // Encoding keeps characters such as "?" and "#" inside the path instead of letting them start
    // a query or fragment. The ":" of "llama3.2:1b" is written as %3A.
    const QUrl url(ollamaRegistryBaseUrl() + QStringLiteral("/library/") +
                   QString::fromUtf8(QUrl::toPercentEncoding(name)));
    auto request = serverRequest("GET", url, {}, {}, ollamaRequestTimeout());
    const ServerResponse r = co_await std::move(request);
    if (r.status == 200) co_return RegistryCheck::Found;
    // HTTP 429 means too many requests and says nothing about the name, so it must not be reported
    // as NotFound. Every other status except 200 does count as NotFound, a 500 as much as a 404.
    if (r.status == 429) co_return RegistryCheck::RateLimited;
    co_return RegistryCheck::NotFound;
  } catch (const std::exception&) {
    co_return RegistryCheck::Failed;
  }
}

// The session takes the new name before the server is asked, but the preferences are written only
// after the listing has confirmed it. Each path that returns leaves session and preferences in
// agreement, either both set or both cleared.
QCoro::Task<bool> completeOllamaPull(QString pulledName) {
  auto& s = session();
  auto& prefs = Preferences::instance();
  // Runs before the listing is requested, so when the preference is on, a new chat has been
  // started even if the model then turns out to be missing.
  if (prefs.getBool(QStringLiteral("resetOnModelSelect"), true)) startNewChat();
  // The listing is compared by exact equality and Ollama lists models with their tag, so
  // "llama3.2" has to become "llama3.2:latest" to be found.
  const QString current = pulledName.contains(QLatin1Char(':')) ? pulledName : pulledName + QStringLiteral(":latest");
  s.currentModelName = current;
  // Doubles as the found marker: empty means the model was not listed, false means it was listed
  // without vision support. A plain bool would make a text-only model look like a failed pull.
  std::optional<bool> multimodal;
  try {
    // Without an API object for the session no listing is made, and the function ends as if the
    // model were absent. An exception from the listing is swallowed for the same result.
    if (auto api = OllamaServerApi::forSession()) {
      auto listing = api->listModelNames(ollamaRequestTimeout());
      const auto models = co_await std::move(listing);
      for (const auto& m : models)
        if (m.name == current) multimodal = isOnlineVisionModel(m.name.toLower(), m.families);
    }
  } catch (const std::exception&) {
  }
  // Tests whether a value is present, not the value itself, so a listed text-only model takes this
  // path too.
  if (multimodal) {
    prefs.setString(QStringLiteral("model"), current);
    prefs.setBool(QStringLiteral("multimodal"), *multimodal);
    s.currentModelMultimodal = *multimodal;
    s.replyIdle = true;
    co_return true;
  }
  // Takes back the name assigned before the listing and removes the stored one, so a restart does
  // not bring back a model the server did not confirm.
  s.currentModelName.reset();
  s.currentModelMultimodal = false;
  s.replyIdle = false;
  prefs.remove(QStringLiteral("model"));
  prefs.setBool(QStringLiteral("multimodal"), false);
  co_return false;
}

// A blank entry returns before anything is touched, so the previous model stays current. Any other
// id is accepted and stored at once.
bool applyCompatModelSelection(const QString& text) {
  const QString id = text.trimmed();
  if (id.isEmpty()) return false;
  auto& s = session();
  auto& prefs = Preferences::instance();
  s.currentModelName = id;
  prefs.setString(QStringLiteral("model"), id);
  // First estimate, made from the id alone. The active profile below can turn it from false to
  // true but never from true to false, so an unrecognised id still counts as multimodal when the
  // profile declares vision.
  s.currentModelMultimodal = isOnlineVisionModel(id);
  std::optional<OllamaProfile> profile;
  // A profile that cannot be read must not block the selection; the estimate from the id then
  // stands.
  try {
    profile = OllamaProfileManager::getActiveProfile();
  } catch (const std::exception&) {
  }
  if (profile && profile->supportsVision) s.currentModelMultimodal = true;
  // Written after both sources have been weighed, so the preference holds the same value as the
  // session.
  prefs.setBool(QStringLiteral("multimodal"), s.currentModelMultimodal);
  s.replyIdle = true;
  return true;
}

}  // namespace corvelle::app
