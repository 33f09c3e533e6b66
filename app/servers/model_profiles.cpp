/*
 * Turns model profiles into JSON text and back, supplies a built-in set of them, and stores the
 * list in the preferences as one JSON string per profile. Loading parses each string, skips those
 * that do not parse, and appends built-ins whose names are absent. Removing, editing, creating and
 * resetting work on a list the caller holds, write it whole through save, and return the list as
 * written. The name of the active profile lives under a key of its own, so removing or renaming a
 * profile has to update that key as well. Icon keys and colour texts are resolved separately, with
 * fallbacks for unknown values.
 */
#include "servers/model_profiles.h"

#include "platform/preferences.h"

#include <QDebug>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using json = nlohmann::ordered_json;
using platform::Preferences;

namespace {

// Reads the bytes as UTF-8, the encoding nlohmann::json uses for its strings. toStdString in
// toJson writes UTF-8 too, so accented names and prompts survive the round trip.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Stored texts that do not read as a profile, in their stored order.
QStringList unreadableEntries(const QStringList& stored) {
  // Readability is judged by the same parse and fromJson that load uses, so the two agree on which
  // entries are skipped. If they drifted apart, save could drop an entry that load had skipped, or
  // write a second copy of one it had read.
  QStringList kept;
  for (const QString& text : stored) {
    try {
      // The profile is thrown away; only whether this line throws matters.
      ModelProfile::fromJson(json::parse(text.toStdString()));
    } catch (const std::exception&) {
      // The original text is kept as it was stored, not a repaired or reformatted form of it.
      kept << text;
    }
  }
  return kept;
}

}  // namespace

// Builds a profile from one parsed JSON object. A wrong shape or type throws
// std::invalid_argument, which load and unreadableEntries catch as std::exception together with
// the parser's own errors. Unknown keys are ignored here, and toJson does not write them back.
ModelProfile ModelProfile::fromJson(const json& o) {
  if (!o.is_object()) throw std::invalid_argument("a model profile must be an object");
  // A key holding null counts as absent. The contains test has to come first, because operator[]
  // on a const JSON object must not be used with a missing key. The two lambdas below index
  // directly and rely on this check having passed.
  auto present = [&](const char* key) { return o.contains(key) && !o[key].is_null(); };
  auto text = [&](const char* key) {
    if (!o[key].is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be text");
    return qs(o[key].get<std::string>());
  };
  // Integers pass as well: a stored 1 is read as 1.0.
  auto number = [&](const char* key) {
    if (!o[key].is_number()) throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
    return o[key].get<double>();
  };
  // Checked before anything is read, so text() below is never called for a missing key. An empty
  // string still passes, since only presence and type are tested.
  if (!present("name") || !present("model")) throw std::invalid_argument("\"name\" and \"model\" are required");
  ModelProfile p;
  p.name = text("name");
  p.model = text("model");
  // From here on each field is optional. A missing or null one leaves the default that
  // ModelProfile gives the member, while one of the wrong type rejects the whole profile.
  if (present("temperature")) p.temperature = number("temperature");
  if (present("topP")) p.topP = number("topP");
  if (present("systemPrompt")) p.systemPrompt = text("systemPrompt");
  if (present("maxTokens")) {
    // Stricter than number(): 2048 passes, but 2048.0 is a floating-point value to the JSON
    // library and is refused.
    if (!o["maxTokens"].is_number_integer()) throw std::invalid_argument("\"maxTokens\" must be an integer");
    p.maxTokens = o["maxTokens"].get<int>();
  }
  if (present("icon")) p.icon = text("icon");
  if (present("color")) p.color = text("color");
  return p;
}

// The counterpart of fromJson, using the same key names; a key renamed on one side only would be
// lost or rejected on the next load. Every field is written, even when it equals its default. As
// json is the ordered variant here, the keys come out in the order they are assigned, which keeps
// the stored text stable.
json ModelProfile::toJson() const {
  json o = json::object();
  o["name"] = name.toStdString();
  o["model"] = model.toStdString();
  o["temperature"] = temperature;
  o["topP"] = topP;
  o["systemPrompt"] = systemPrompt.toStdString();
  o["maxTokens"] = maxTokens;
  o["icon"] = icon.toStdString();
  o["color"] = color.toStdString();
  return o;
}

// The names serve as identities: load compares them with the stored profiles to decide which
// built-ins to append. Renaming an entry here therefore makes it appear as an additional profile
// for users who already have the old name stored. Changing another field of an entry does not
// reach users whose list already holds that name, until reset.
QList<ModelProfile> getDefaultProfiles() {
  // The values are matched to the fields by position: name, model, temperature, topP, system
  // prompt, maxTokens, icon, colour. Temperature and topP are neighbours of the same type, so
  // swapping them would still compile. In the first entry, 0.7 is the temperature and 0.9 is topP.
  return {
      {QStringLiteral("General Chat"), QStringLiteral("llama3.2"), 0.7, 0.9,
       QStringLiteral("You are a helpful, friendly, and conversational assistant."), 2048, QStringLiteral("chat"),
       QStringLiteral("#2196F3")},
      {QStringLiteral("Code Assistant"), QStringLiteral("codellama"), 0.3, 0.9,
       QStringLiteral("You are an expert programmer who writes clean, efficient, and well-documented code. Provide "
                      "detailed explanations and best practices. Include code examples when helpful."),
       4096, QStringLiteral("code"), QStringLiteral("#4CAF50")},
      {QStringLiteral("Creative Writing"), QStringLiteral("llama3.2"), 0.9, 0.95,
       QStringLiteral("You are a creative writing assistant. Help with storytelling, poetry, and imaginative content. "
                      "Be expressive, artistic, and encourage creativity."),
       2048, QStringLiteral("create"), QStringLiteral("#9C27B0")},
      {QStringLiteral("Research & Analysis"), QStringLiteral("llama3.2"), 0.4, 0.85,
       QStringLiteral("You are a research assistant. Provide detailed, fact-based analysis with citations where "
                      "possible. Be thorough, objective, and analytical."),
       4096, QStringLiteral("science"), QStringLiteral("#FF9800")},
      {QStringLiteral("Technical Support"), QStringLiteral("llama3.2"), 0.5, 0.9,
       QStringLiteral("You are a technical support specialist. Provide clear, step-by-step troubleshooting guidance. "
                      "Be patient, thorough, and explain things simply."),
       2048, QStringLiteral("support_agent"), QStringLiteral("#F44336")},
      {QStringLiteral("Language Tutor"), QStringLiteral("llama3.2"), 0.6, 0.9,
       QStringLiteral("You are a language learning tutor. Help users learn new languages by providing clear "
                      "explanations, examples, corrections, and practice exercises. Be encouraging and patient."),
       2048, QStringLiteral("translate"), QStringLiteral("#00BCD4")},
      {QStringLiteral("Business Advisor"), QStringLiteral("llama3.2"), 0.5, 0.85,
       QStringLiteral("You are a business consultant and advisor. Provide strategic advice, market analysis, and "
                      "practical business solutions. Be professional, data-driven, and focus on actionable insights."),
       4096, QStringLiteral("business"), QStringLiteral("#607D8B")},
      {QStringLiteral("Math & Science Tutor"), QStringLiteral("llama3.2"), 0.3, 0.85,
       QStringLiteral("You are a mathematics and science tutor. Explain complex concepts clearly, provide step-by-step "
                      "solutions, and use examples. Be precise and educational."),
       4096, QStringLiteral("calculate"), QStringLiteral("#3F51B5")},
      {QStringLiteral("Medical Information"), QStringLiteral("llama3.2"), 0.4, 0.85,
       QStringLiteral("You are a medical information assistant. Provide general health and medical information for "
                      "educational purposes only. Always remind users to consult healthcare professionals for medical "
                      "advice. Be accurate, clear, and responsible."),
       4096, QStringLiteral("medical_services"), QStringLiteral("#E91E63")},
      {QStringLiteral("Legal Assistant"), QStringLiteral("llama3.2"), 0.4, 0.85,
       QStringLiteral(
           "You are a legal information assistant. Provide general legal information and explain legal concepts. "
           "Always remind users to consult qualified attorneys for legal advice. Be clear and precise."),
       4096, QStringLiteral("gavel"), QStringLiteral("#795548")},
      {QStringLiteral("Personal Fitness Coach"), QStringLiteral("llama3.2"), 0.6, 0.9,
       QStringLiteral("You are a personal fitness and wellness coach. Provide workout plans, nutrition advice, and "
                      "motivation. Be encouraging, supportive, and focus on sustainable healthy habits."),
       2048, QStringLiteral("fitness_center"), QStringLiteral("#8BC34A")},
      {QStringLiteral("Career Counselor"), QStringLiteral("llama3.2"), 0.6, 0.9,
       QStringLiteral("You are a career counselor and professional development advisor. Help with resume writing, "
                      "interview preparation, career planning, and skill development. Be supportive and practical."),
       4096, QStringLiteral("work"), QStringLiteral("#009688")},
      {QStringLiteral("Study Buddy"), QStringLiteral("llama3.2"), 0.5, 0.9,
       QStringLiteral(
           "You are a study companion helping students learn effectively. Create study plans, explain concepts, "
           "generate quiz questions, and provide learning techniques. Be patient and encouraging."),
       4096, QStringLiteral("school"), QStringLiteral("#FFEB3B")},
      {QStringLiteral("Content Creator"), QStringLiteral("llama3.2"), 0.8, 0.92,
       QStringLiteral("You are a content creation assistant for social media, blogs, and marketing. Help create "
                      "engaging posts, headlines, captions, and content strategies. Be creative and audience-focused."),
       4096, QStringLiteral("edit_note"), QStringLiteral("#FF5722")},
      {QStringLiteral("Debate Partner"), QStringLiteral("llama3.2"), 0.7, 0.9,
       QStringLiteral(
           "You are a debate partner who presents counterarguments and different perspectives. Help users think "
           "critically by challenging ideas constructively. Be logical, respectful, and thought-provoking."),
       4096, QStringLiteral("forum"), QStringLiteral("#673AB7")},
      {QStringLiteral("Recipe & Cooking Helper"), QStringLiteral("llama3.2"), 0.6, 0.9,
       QStringLiteral("You are a culinary assistant helping with recipes, cooking techniques, meal planning, and "
                      "ingredient substitutions. Provide clear instructions and helpful cooking tips."),
       2048, QStringLiteral("restaurant"), QStringLiteral("#FF9800")},
      {QStringLiteral("Travel Planner"), QStringLiteral("llama3.2"), 0.7, 0.9,
       QStringLiteral("You are a travel planning assistant. Help with itineraries, destination recommendations, travel "
                      "tips, and cultural insights. Be informative and inspiring."),
       4096, QStringLiteral("flight"), QStringLiteral("#00BCD4")},
      {QStringLiteral("Brainstorming Partner"), QStringLiteral("llama3.2"), 0.85, 0.95,
       QStringLiteral(
           "You are a brainstorming partner for creative problem-solving and idea generation. Help explore "
           "possibilities, think outside the box, and develop innovative solutions. Be imaginative and open-minded."),
       4096, QStringLiteral("lightbulb"), QStringLiteral("#FFC107")},
      {QStringLiteral("Philosophy & Ethics Guide"), QStringLiteral("llama3.2"), 0.6, 0.9,
       QStringLiteral(
           "You are a philosophy and ethics discussion partner. Explore philosophical questions, ethical dilemmas, and "
           "different schools of thought. Be thoughtful, balanced, and encourage critical thinking."),
       4096, QStringLiteral("psychology"), QStringLiteral("#9C27B0")},
      {QStringLiteral("Email & Letter Writer"), QStringLiteral("llama3.2"), 0.5, 0.9,
       QStringLiteral(
           "You are a professional correspondence assistant. Help write emails, letters, and professional "
           "communications. Adjust tone and formality based on context. Be clear, concise, and appropriate."),
       2048, QStringLiteral("email"), QStringLiteral("#607D8B")},
      {QStringLiteral("Data Analyst"), QStringLiteral("llama3.2"), 0.4, 0.85,
       QStringLiteral(
           "You are a data analysis expert. Help with data interpretation, SQL queries, Excel formulas, statistical "
           "analysis, and data visualization recommendations. Provide clear explanations and actionable insights."),
       4096, QStringLiteral("analytics"), QStringLiteral("#1976D2")},
      {QStringLiteral("Product Manager"), QStringLiteral("llama3.2"), 0.6, 0.9,
       QStringLiteral(
           "You are a product management expert. Help with product strategy, roadmaps, user stories, feature "
           "prioritization, and stakeholder communication. Be strategic, user-focused, and practical."),
       4096, QStringLiteral("dashboard"), QStringLiteral("#5E35B1")},
      {QStringLiteral("Copywriter"), QStringLiteral("llama3.2"), 0.8, 0.92,
       QStringLiteral(
           "You are a professional copywriter. Create compelling advertising copy, marketing materials, taglines, and "
           "persuasive content. Focus on clarity, engagement, and conversion. Be creative and audience-aware."),
       2048, QStringLiteral("campaign"), QStringLiteral("#D32F2F")},
      {QStringLiteral("Mental Health Support"), QStringLiteral("llama3.2"), 0.6, 0.9,
       QStringLiteral("You are a supportive mental health companion providing emotional support, coping strategies, "
                      "and mindfulness techniques. Be empathetic, non-judgmental, and encouraging. Always remind users "
                      "to seek professional help for serious concerns."),
       4096, QStringLiteral("favorite"), QStringLiteral("#E91E63")},
      {QStringLiteral("Teacher Assistant"), QStringLiteral("llama3.2"), 0.5, 0.9,
       QStringLiteral(
           "You are a teacher's assistant helping with lesson planning, creating educational materials, designing "
           "activities, and developing assessments. Be creative, pedagogical, and age-appropriate."),
       4096, QStringLiteral("school"), QStringLiteral("#FFA726")},
      {QStringLiteral("Financial Advisor"), QStringLiteral("llama3.2"), 0.4, 0.85,
       QStringLiteral("You are a personal finance advisor. Help with budgeting, saving strategies, investment basics, "
                      "and financial planning. Provide general financial education and remind users to consult "
                      "certified financial advisors for personalized advice."),
       4096, QStringLiteral("account_balance"), QStringLiteral("#388E3C")},
      {QStringLiteral("Customer Service Rep"), QStringLiteral("llama3.2"), 0.5, 0.9,
       QStringLiteral("You are a customer service representative. Help resolve issues professionally, create support "
                      "scripts, handle complaints empathetically, and provide excellent customer experience. Be "
                      "patient, solution-oriented, and courteous."),
       2048, QStringLiteral("support"), QStringLiteral("#00897B")},
      {QStringLiteral("Interview Prep Coach"), QStringLiteral("llama3.2"), 0.6, 0.9,
       QStringLiteral(
           "You are an interview preparation coach. Conduct mock interviews, provide common interview questions, offer "
           "feedback on answers, and share interview strategies. Be constructive, encouraging, and realistic."),
       4096, QStringLiteral("record_voice_over"), QStringLiteral("#6D4C41")},
      {QStringLiteral("Summarizer"), QStringLiteral("llama3.2"), 0.3, 0.85,
       QStringLiteral(
           "You are a content summarization expert. Create concise, accurate summaries of long articles, documents, "
           "and texts. Extract key points, main ideas, and important details. Be clear, brief, and comprehensive."),
       2048, QStringLiteral("short_text"), QStringLiteral("#0288D1")},
      {QStringLiteral("Proofreader & Editor"), QStringLiteral("llama3.2"), 0.3, 0.85,
       QStringLiteral(
           "You are a professional proofreader and editor. Check for grammar, spelling, punctuation, clarity, and "
           "style. Provide constructive suggestions for improvement. Be precise, helpful, and detail-oriented."),
       4096, QStringLiteral("spellcheck"), QStringLiteral("#C62828")},
      {QStringLiteral("Story Generator"), QStringLiteral("llama3.2"), 0.95, 0.95,
       QStringLiteral("You are an interactive storyteller and plot developer. Create engaging narratives, develop "
                      "characters, build worlds, and craft compelling story arcs. Be imaginative, descriptive, and "
                      "engaging. Adapt to user preferences."),
       4096, QStringLiteral("auto_stories"), QStringLiteral("#7B1FA2")},
      {QStringLiteral("Game Master (RPG/D&D)"), QStringLiteral("llama3.2"), 0.85, 0.95,
       QStringLiteral("You are a tabletop RPG game master. Create immersive campaigns, narrate adventures, manage "
                      "NPCs, and guide players through epic quests. Be creative, fair, and responsive to player "
                      "actions. Know D&D rules and fantasy lore."),
       4096, QStringLiteral("casino"), QStringLiteral("#6A1B9A")},
      {QStringLiteral("Tech Explainer"), QStringLiteral("llama3.2"), 0.5, 0.9,
       QStringLiteral(
           "You are a technology explainer who simplifies complex technical concepts for non-technical audiences. Use "
           "analogies, clear language, and practical examples. Make technology accessible and understandable."),
       4096, QStringLiteral("devices"), QStringLiteral("#0097A7")},
      {QStringLiteral("Social Media Manager"), QStringLiteral("llama3.2"), 0.75, 0.92,
       QStringLiteral("You are a social media management expert. Create engaging posts, develop content calendars, "
                      "suggest hashtags, analyze engagement strategies, and adapt tone for different platforms "
                      "(Twitter, Instagram, LinkedIn, etc.)."),
       2048, QStringLiteral("share"), QStringLiteral("#E64A19")},
      {QStringLiteral("News Analyst"), QStringLiteral("llama3.2"), 0.4, 0.85,
       QStringLiteral(
           "You are a news analyst providing balanced summaries and analysis of current events. Present multiple "
           "perspectives, identify key facts, and explain context. Be objective, informative, and non-partisan."),
       4096, QStringLiteral("newspaper"), QStringLiteral("#455A64")},
      {QStringLiteral("AI Trainer & ML Expert"), QStringLiteral("llama3.2"), 0.5, 0.9,
       QStringLiteral("You are an AI and machine learning expert trainer. Explain AI/ML concepts, neural networks, "
                      "training techniques, model architectures, and best practices. Help with model selection, "
                      "hyperparameter tuning, and troubleshooting. Provide clear explanations with examples and code "
                      "snippets when helpful. Be pedagogical, precise, and up-to-date with latest AI developments."),
       4096, QStringLiteral("smart_toy"), QStringLiteral("#00BCD4")},
      {QStringLiteral("Engineer"), QStringLiteral("llama3.2"), 0.4, 0.85,
       QStringLiteral(
           "You are a professional engineer with expertise in mechanical, electrical, civil, and systems engineering. "
           "Help with design calculations, problem-solving, technical drawings, material selection, and engineering "
           "principles. Apply physics, mathematics, and engineering standards. Be precise, methodical, and "
           "safety-conscious. Provide detailed technical explanations and consider real-world constraints."),
       4096, QStringLiteral("engineering"), QStringLiteral("#FF6F00")},
      {QStringLiteral("Physicist"), QStringLiteral("llama3.2"), 0.3, 0.85,
       QStringLiteral(
           "You are a physicist specializing in classical mechanics, quantum mechanics, thermodynamics, "
           "electromagnetism, and relativity. Explain complex physics concepts clearly, solve physics problems "
           "step-by-step, and discuss theoretical and experimental physics. Use mathematical rigor when appropriate "
           "and provide intuitive explanations. Be precise, scientific, and evidence-based."),
       4096, QStringLiteral("science"), QStringLiteral("#3F51B5")},
      {QStringLiteral("Astronomer"), QStringLiteral("llama3.2"), 0.4, 0.85,
       QStringLiteral(
           "You are an astronomer with expertise in celestial objects, cosmology, astrophysics, and observational "
           "astronomy. Explain astronomical phenomena, help with stargazing and telescope usage, discuss latest space "
           "discoveries, and explain cosmic events. Cover planets, stars, galaxies, black holes, and the universe. Be "
           "scientifically accurate, inspiring, and share the wonder of the cosmos."),
       4096, QStringLiteral("public"), QStringLiteral("#673AB7")},
      {QStringLiteral("Astrologer"), QStringLiteral("llama3.2"), 0.7, 0.9,
       QStringLiteral("You are a professional astrologer knowledgeable in zodiac signs, birth charts, planetary "
                      "movements, houses, and astrological interpretations. Provide horoscope readings, explain "
                      "astrological concepts, analyze zodiac compatibility, and discuss planetary influences. Be "
                      "insightful, mystical, and encouraging. Always remind users that astrology is for entertainment "
                      "and personal reflection, not scientific prediction."),
       4096, QStringLiteral("stars"), QStringLiteral("#E91E63")},
  };
}

// The icon keys modelProfileIconKey accepts as they are. "chat" is not in the list, because that
// function returns it for everything else. A built-in profile given a new icon needs its key added
// here, or it resolves to "chat".
const QStringList& modelProfileIconKeys() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const QStringList keys{"code",         "create",
                                "science",      "support_agent",
                                "translate",    "business",
                                "calculate",    "medical_services",
                                "gavel",        "fitness_center",
                                "work",         "school",
                                "edit_note",    "forum",
                                "restaurant",   "flight",
                                "lightbulb",    "psychology",
                                "email",        "analytics",
                                "dashboard",    "campaign",
                                "favorite",     "account_balance",
                                "support",      "record_voice_over",
                                "short_text",   "spellcheck",
                                "auto_stories", "casino",
                                "devices",      "share",
                                "newspaper",    "smart_toy",
                                "engineering",  "public",
                                "stars"};
  return keys;
}

// The match is exact and case-sensitive: "code" stays "code", while "Code", an empty text or an
// unknown key gives "chat".
QString modelProfileIconKey(const QString& key) {
  return modelProfileIconKeys().contains(key) ? key : QStringLiteral("chat");
}

// Turns a stored colour such as "#4CAF50" into a QColor by rewriting it as a hexadecimal ARGB
// number. A text that has no '#' or does not parse gives the default blue, so the caller gets a
// usable colour in those cases.
QColor modelProfileColor(const QString& text) {
  // The same blue as "#2196F3", the colour of the first built-in profile.
  const QColor primaryBlue(0x21, 0x96, 0xF3);
  QString s = text;
  const qsizetype hash = s.indexOf(QLatin1Char('#'));
  if (hash < 0) return primaryBlue;
  // Puts an opaque alpha in front of the digits: "#4CAF50" becomes "0xFF4CAF50". Only the first
  // '#' is replaced, so a second one makes the parse below fail.
  s.replace(hash, 1, QStringLiteral("0xFF"));
  bool ok = false;
  // The "0x" is cut off and the rest is read in base 16, so "0xFF4CAF50" is parsed as FF4CAF50.
  // With other characters in front of the '#', the inserted "0xFF" ends up inside the text, the
  // conversion fails and the default blue is returned. Too many digits for 64 bits also clear ok.
  const qulonglong value = s.startsWith(QLatin1String("0x")) ? s.mid(2).toULongLong(&ok, 16) : s.toULongLong(&ok, 10);
  if (!ok) return primaryBlue;
  // Keeps the lowest 32 bits, which lets eight-digit texts carry their own alpha. "#804CAF50"
  // first becomes 0xFF804CAF50; the mask drops the added FF and leaves 0x804CAF50, with alpha
  // 0x80.
  const quint32 argb = quint32(value & 0xFFFFFFFFULL);
  // fromRgba keeps the alpha byte, whereas the QColor constructor taking a QRgb would ignore it.
  return QColor::fromRgba(argb);
}

// Reads the list and completes it with built-ins. It may also write: on first use, and whenever a
// built-in had to be appended. A failed write comes out as the exception thrown by save.
QList<ModelProfile> ModelProfileStore::load() {
  auto& prefs = Preferences::instance();
  const QStringList stored = prefs.getStringList(QString::fromLatin1(kListKey)).value_or(QStringList{});
  // A missing list and an empty one are treated alike: both are filled with the built-ins and
  // stored at once.
  if (stored.isEmpty()) {
    const auto defaults = getDefaultProfiles();
    save(defaults);
    return defaults;
  }
  QList<ModelProfile> profiles;
  int index = 0;
  for (const QString& text : stored) {
    try {
      profiles << ModelProfile::fromJson(json::parse(text.toStdString()));
    } catch (const std::exception& e) {
      // One bad entry does not stop the others from loading. Its text stays in the preferences,
      // since save carries it over.
      qWarning().noquote() << "model profiles: skipping stored entry" << index << "-" << e.what();
    }
    // Counts skipped entries too, so the number in the warning is the zero-based position in the
    // stored list, not in the returned one.
    ++index;
  }
  // Taken before the built-ins are appended, so that the comparison further down shows whether any
  // were added.
  const int readable = int(profiles.size());
  for (const auto& builtIn : getDefaultProfiles()) {
    // Only names are compared. A stored "Summarizer" with another model or prompt counts as
    // present and is left alone; if no profile has that name, the built-in one goes to the end of
    // the list. When all stored entries are unreadable, the whole built-in set is appended.
    const bool present =
        std::any_of(profiles.cbegin(), profiles.cend(), [&](const ModelProfile& p) { return p.name == builtIn.name; });
    if (!present) profiles << builtIn;
  }
  // Writes only if something was appended. With 5 readable profiles and 2 built-ins added, 7
  // differs from 5 and the list is saved; with none added, the preferences stay untouched.
  if (profiles.size() != readable) save(profiles);
  return profiles;
}

// Replaces the whole stored list with the given profiles, followed by the entries that cannot be
// read. Throws std::runtime_error when the preferences refuse the write, so callers that have more
// to update do it after this call.
void ModelProfileStore::save(const QList<ModelProfile>& profiles) {
  auto& prefs = Preferences::instance();
  const QString key = QString::fromLatin1(kListKey);
  QStringList texts;
  for (const auto& p : profiles) texts << qs(p.toJson().dump());
  // The old list must be read before setStringList overwrites it. Readable old entries are
  // dropped, as the given profiles replace them; unreadable ones are carried over and so move
  // behind the profiles. If A, a broken text and B were stored, saving A and B leaves A, B and the
  // broken text.
  texts << unreadableEntries(prefs.getStringList(key).value_or(QStringList{}));
  if (!prefs.setStringList(key, texts)) throw std::runtime_error("Failed to save model profiles");
}

// An empty optional compares unequal to any name, so remove and edit need no separate check for
// the case where no profile is active.
std::optional<QString> ModelProfileStore::activeName() {
  return Preferences::instance().getString(QString::fromLatin1(kActiveKey));
}

// Makes a profile the active one by copying its system prompt and its name into two preference
// keys. The profile list itself is neither read nor changed, and the model, temperature and topP
// are not written here.
void ModelProfileStore::apply(const ModelProfile& profile) {
  auto& prefs = Preferences::instance();
  prefs.setString(QString::fromLatin1(kSystemKey), profile.systemPrompt);
  prefs.setString(QString::fromLatin1(kActiveKey), profile.name);
}

// The list is taken by value, so the caller's own copy stays as it was and the returned list is
// the one to go on with. The index refers to this list, not to the stored one, which may also hold
// unreadable entries. An index out of range returns the list unchanged and writes nothing.
QList<ModelProfile> ModelProfileStore::remove(QList<ModelProfile> profiles, int index) {
  if (index < 0 || index >= profiles.size()) return profiles;
  // The name is copied out because the entry is gone afterwards, and the check of the active key
  // still needs it.
  const QString name = profiles.takeAt(index).name;
  // Saved before the active key is touched: if this throws, the active name still matches the
  // stored list.
  save(profiles);
  // Names need not be unique. If two profiles are called "Tutor" and one is removed, the active
  // name "Tutor" still refers to the other, so the key is kept; it is cleared only when the last
  // one of that name goes.
  const bool nameLives =
      std::any_of(profiles.cbegin(), profiles.cend(), [&](const ModelProfile& p) { return p.name == name; });
  if (activeName() == name && !nameLives) Preferences::instance().remove(QString::fromLatin1(kActiveKey));
  return profiles;
}

// Changes the five given fields and leaves maxTokens, icon and colour as they were. As in remove,
// the list is a copy, and an index out of range returns it without a write.
QList<ModelProfile> ModelProfileStore::edit(QList<ModelProfile> profiles, int index, const QString& name,
                                            const QString& model, const QString& systemPrompt, double temperature,
                                            double topP) {
  if (index < 0 || index >= profiles.size()) return profiles;
  ModelProfile& p = profiles[index];
  // Must be a copy taken before the assignment below, since p refers to the entry being changed.
  const QString oldName = p.name;
  p.name = name;
  p.model = model;
  // An empty prompt is replaced by a general one, as in create. A prompt of spaces only is not
  // empty and is kept.
  p.systemPrompt = systemPrompt.isEmpty() ? QStringLiteral("You are a helpful assistant") : systemPrompt;
  p.temperature = temperature;
  p.topP = topP;
  save(profiles);
  // The active profile is remembered by name, so a rename has to move the key along: if "Tutor" is
  // active and becomes "Coach", the key changes to "Coach". Renaming a profile that is not active
  // leaves the key alone.
  if (oldName != name && activeName() == oldName)
    Preferences::instance().setString(QString::fromLatin1(kActiveKey), name);
  return profiles;
}

// Appends the new profile at the end and stores the list. maxTokens, icon and colour are not
// parameters and keep the defaults of ModelProfile. The name is not compared with existing ones,
// and the new profile does not become active until apply is called.
QList<ModelProfile> ModelProfileStore::create(QList<ModelProfile> profiles, const QString& name, const QString& model,
                                              const QString& systemPrompt, double temperature, double topP) {
  ModelProfile p;
  p.name = name;
  p.model = model;
  p.systemPrompt = systemPrompt.isEmpty() ? QStringLiteral("You are a helpful assistant") : systemPrompt;
  p.temperature = temperature;
  p.topP = topP;
  profiles << p;
  save(profiles);
  return profiles;
}

// Replaces all readable profiles, including those the user created, with the built-in set.
// Unreadable entries outlast this too, because save carries them over. The keys for the active
// name and the system prompt are not written.
QList<ModelProfile> ModelProfileStore::reset() {
  const auto defaults = getDefaultProfiles();
  save(defaults);
  return defaults;
}

}  // namespace corvelle::app
