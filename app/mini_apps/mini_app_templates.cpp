#include "mini_apps/mini_app_templates.h"

#include "l10n/localization.h"

#include <QDate>
#include <QLocale>
#include <QRegularExpression>
#include <QTime>

#include <cmath>

namespace corvelle::app {

namespace mini_app_templates_detail {

using ojson = nlohmann::ordered_json;

// Any text as a script string literal; "<" is escaped so no text can end the script element.
QString jsonText(const QString& text) {
  QString out = QString::fromStdString(ojson(text.toStdString()).dump());
  return out.replace(QLatin1Char('<'), QStringLiteral("\\u003c"));
}

// What every data page shares: the escaping helper, the redraw on load and on data changes.
QString dataScript(const QString& body) {
  const AppLocalizations& l = AppLocalizations::current();
  return QStringLiteral(
             "<script>\n"
             "const DEL=%1,EMPTY=%2;\n"
             "const $=id=>document.getElementById(id);\n"
             "function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;"
             "if(text!==undefined)e.textContent=String(text);return e;}\n"
             "function btn(text,cls,fn){const b=el('button',cls,text);b.type='button';b.onclick=fn;return b;}\n"
             "function when(ts){const d=new Date(ts);return isNaN(d)?'':d.toLocaleString();}\n"
             "function empty(l){l.appendChild(el('div','empty',EMPTY));}\n"
             "async function del(id){await corvelle.action('remove',{id:id});r();}\n")
             .arg(jsonText(l.miniAppDelete()), jsonText(l.miniAppNothingYet())) +
         body +
         QStringLiteral(
             "window.addEventListener('corvelle:data-changed',()=>r());\n"
             "r();\n"
             "</script>\n");
}

QString statBlock(const QString& id, const QString& start, const QString& label) {
  return QStringLiteral("<div class=\"stat\"><b id=\"%1\">%2</b><small>%3</small></div>\n")
      .arg(id, start, MiniAppTemplates::attr(label));
}

QString orDefault(const QString& text, const QString& fallback) { return text.trimmed().isEmpty() ? fallback : text; }

QString tracker(const MiniAppTemplateArgs& a, bool counter) {
  const AppLocalizations& l = AppLocalizations::current();
  const QString label = orDefault(a.totalLabel, l.miniAppTotal());
  QString html = statBlock(QStringLiteral("t"), QStringLiteral("0"), label);
  if (counter)
    html += QStringLiteral(
        "<div class=\"row\"><button type=\"button\" class=\"btn-primary\" onclick=\"step(1)\">+1</button>"
        "<button type=\"button\" class=\"btn-quiet\" onclick=\"step(-1)\">-1</button></div>\n");
  else
    html += QStringLiteral(
                "<div class=\"row\"><input id=\"v\" class=\"grow\" type=\"number\" placeholder=\"%1\">"
                "<button type=\"button\" class=\"btn-primary\" onclick=\"add()\">%2</button></div>\n")
                .arg(MiniAppTemplates::attr(orDefault(a.placeholder, l.miniAppValue())),
                     MiniAppTemplates::attr(l.miniAppAdd()));
  html += QStringLiteral("<div id=\"l\" class=\"list\"></div>\n");
  QString body = QStringLiteral(
                     "const F=%1,U=%2;\n"
                     "function withUnit(n){return U?n+' '+U:String(n);}\n"
                     "async function r(){const {records}=await corvelle.action('list');let s=0;\n"
                     "for(const x of records)s+=typeof x[F]==='number'&&isFinite(x[F])?x[F]:0;\n"
                     "$('t').textContent=withUnit(s);const l=$('l');l.replaceChildren();\n")
                     .arg(MiniAppTemplates::js(a.field), MiniAppTemplates::js(a.unit));
  if (counter)
    body += QStringLiteral(
        "const shown=records.slice(-20).reverse();if(!shown.length)empty(l);\n"
        "for(const x of shown){const v=x[F];const row=el('div','list-row');"
        "row.appendChild(el('span','grow',withUnit((typeof v==='number'&&v>0?'+':'')+v)));"
        "row.appendChild(el('small','',when(x.ts)));row.appendChild(btn(DEL,'btn-quiet',()=>del(x.id)));"
        "l.appendChild(row);}}\n"
        "async function step(n){const rec={};rec[F]=n;await corvelle.action('add',{record:rec});r();}\n");
  else
    body += QStringLiteral(
        "if(!records.length)empty(l);\n"
        "for(const x of records){const row=el('div','list-row');row.appendChild(el('span','grow',withUnit(x[F])));"
        "row.appendChild(btn(DEL,'btn-quiet',()=>del(x.id)));l.appendChild(row);}}\n"
        "async function add(){const n=Number($('v').value);if(!$('v').value.trim()||!n||!isFinite(n))return;"
        "const rec={};rec[F]=n;await corvelle.action('add',{record:rec});$('v').value='';r();}\n");
  return html + dataScript(body);
}

QString textList(const MiniAppTemplateArgs& a, bool checklist) {
  const AppLocalizations& l = AppLocalizations::current();
  QString html = QStringLiteral(
                     "<div class=\"row\"><input id=\"v\" class=\"grow\" type=\"text\" placeholder=\"%1\">"
                     "<button type=\"button\" class=\"btn-primary\" onclick=\"add()\">%2</button></div>\n"
                     "<div id=\"l\" class=\"list\"></div>\n")
                     .arg(MiniAppTemplates::attr(orDefault(a.placeholder, l.miniAppValue())),
                          MiniAppTemplates::attr(checklist ? l.miniAppAdd() : l.miniAppSave()));
  QString body = QStringLiteral("const F=%1;\n").arg(MiniAppTemplates::js(orDefault(a.field, QStringLiteral("text"))));
  if (checklist)
    body += QStringLiteral(
                "const DONE=%1,UNDO=%2;\n"
                "async function r(){const {records}=await corvelle.action('list');const l=$('l');l.replaceChildren();\n"
                "if(!records.length)empty(l);\n"
                "for(const x of records){const row=el('div','list-row');"
                "row.appendChild(el('span','grow',(x.done===true?'\\u2713 ':'')+(x[F]==null?'':x[F])));"
                "row.appendChild(btn(x.done===true?UNDO:DONE,'btn-quiet',()=>toggle(x)));"
                "row.appendChild(btn(DEL,'btn-quiet',()=>del(x.id)));l.appendChild(row);}}\n"
                "async function toggle(x){await corvelle.action('update',{id:x.id,record:{done:x.done!==true}});r();}\n"
                "async function add(){const t=$('v').value.trim();if(!t)return;const rec={};rec[F]=t;rec.done=false;"
                "await corvelle.action('add',{record:rec});$('v').value='';r();}\n")
                .arg(jsonText(l.miniAppDone()), jsonText(l.miniAppUndo()));
  else
    body += QStringLiteral(
        "async function r(){const {records}=await corvelle.action('list');const l=$('l');l.replaceChildren();\n"
        "if(!records.length)empty(l);\n"
        "for(const x of records.slice().reverse()){const row=el('div','list-row');"
        "row.appendChild(el('span','grow',x[F]==null?'':x[F]));row.appendChild(el('small','',when(x.ts)));"
        "row.appendChild(btn(DEL,'btn-quiet',()=>del(x.id)));l.appendChild(row);}}\n"
        "async function add(){const t=$('v').value.trim();if(!t)return;const rec={};rec[F]=t;"
        "await corvelle.action('add',{record:rec});$('v').value='';r();}\n");
  return html + dataScript(body);
}

QString calculator(const MiniAppTemplateArgs& a) {
  const AppLocalizations& l = AppLocalizations::current();
  static const QRegularExpression notKey(QStringLiteral("[^A-Za-z0-9_]"));
  QList<MiniAppCalcInput> inputs;
  for (MiniAppCalcInput input : a.inputs) {
    input.key.remove(notKey);
    if (!input.key.isEmpty()) inputs << input;
  }
  if (a.inputs.isEmpty()) inputs << MiniAppCalcInput{QStringLiteral("a"), l.miniAppValue(), QString()};
  QStringList keys;
  QString html;
  for (const auto& input : inputs) {
    keys << input.key;
    html += QStringLiteral(
                "<div class=\"row\"><label class=\"grow\" for=\"f_%1\">%2</label>"
                "<input id=\"f_%1\" type=\"number\" value=\"%3\" oninput=\"calc()\"></div>\n")
                .arg(input.key, MiniAppTemplates::attr(input.label.trimmed().isEmpty() ? input.key : input.label),
                     MiniAppTemplates::attr(input.value));
  }
  html += statBlock(QStringLiteral("out"), QStringLiteral("\u2014"), orDefault(a.resultLabel, l.miniAppResult()));
  html += QStringLiteral(
              "<script>\n"
              "const U=%1;\n"
              "function v(k){const n=Number(document.getElementById('f_'+k).value);return isFinite(n)?n:0;}\n"
              "function calc(){let x;try{x=(%2);}catch(e){x=NaN;}\n"
              "document.getElementById('out').textContent=typeof x==='number'&&isFinite(x)?"
              "(Math.round(x*100)/100)+(U?' '+U:''):'\\u2014';}\n"
              "calc();\n"
              "</script>\n")
              .arg(MiniAppTemplates::js(a.unit), MiniAppTemplates::formula(a.formula, keys));
  return html;
}

QString converter(const MiniAppTemplateArgs& a) {
  const AppLocalizations& l = AppLocalizations::current();
  return QStringLiteral(
             "<div class=\"row\"><input id=\"v\" class=\"grow\" type=\"number\" placeholder=\"%1\" "
             "oninput=\"conv()\"><span>%2</span></div>\n")
             .arg(MiniAppTemplates::attr(orDefault(a.placeholder, l.miniAppValue())),
                  MiniAppTemplates::attr(a.fromUnit)) +
         statBlock(QStringLiteral("out"), QStringLiteral("\u2014"), a.toUnit) +
         QStringLiteral(
             "<script>\n"
             "const K=%1;\n"
             "function conv(){const t=document.getElementById('v').value;const o=document.getElementById('out');\n"
             "if(!t.trim()){o.textContent='\\u2014';return;}const x=Number(t)*K;\n"
             "o.textContent=isFinite(x)?String(Math.round(x*10000)/10000):'\\u2014';}\n"
             "conv();\n"
             "</script>\n")
             .arg(MiniAppTemplates::number(a.factor));
}

QString randomizer(const MiniAppTemplateArgs& a) {
  const AppLocalizations& l = AppLocalizations::current();
  QStringList choices;
  for (const QString& option : a.options)
    if (!option.trimmed().isEmpty()) choices << MiniAppTemplates::js(option);
  if (choices.isEmpty())
    for (int n = 1; n <= 6; ++n) choices << QString::number(n);
  return statBlock(QStringLiteral("out"), QStringLiteral("\u2014"), orDefault(a.resultLabel, l.miniAppResult())) +
         QStringLiteral(
             "<div class=\"row\"><button type=\"button\" class=\"btn-primary\" onclick=\"go()\">%1</button></div>\n"
             "<script>\n"
             "const C=[%2];\n"
             "function "
             "go(){document.getElementById('out').textContent=String(C[Math.floor(Math.random()*C.length)]);}\n"
             "</script>\n")
             .arg(MiniAppTemplates::attr(l.miniAppGo()), choices.join(QLatin1Char(',')));
}

QString countdown(const MiniAppTemplateArgs& a) {
  const AppLocalizations& l = AppLocalizations::current();
  // The hours go between the two halves of each translated line.
  const QString mark = QStringLiteral("\x01");
  const QStringList ahead = l.miniAppCountdownAhead(mark).split(mark);
  const QStringList past = l.miniAppCountdownPast(mark).split(mark);
  QString target = QStringLiteral("null");
  if (a.target) {
    const QDate d = a.target->date();
    const QTime t = a.target->time();
    target = QStringLiteral("new Date(%1,%2,%3,%4,%5)")
                 .arg(d.year())
                 .arg(d.month() - 1)
                 .arg(d.day())
                 .arg(t.hour())
                 .arg(t.minute());
  }
  return statBlock(QStringLiteral("d"), QStringLiteral("\u2014"), orDefault(a.resultLabel, l.miniAppResult())) +
         QStringLiteral(
             "<div id=\"sub\"></div>\n"
             "<script>\n"
             "const D=%1,NONE=%2,A=[%3,%4],P=[%5,%6];\n"
             "function tick(){const d=document.getElementById('d'),s=document.getElementById('sub');\n"
             "if(!D){d.textContent='\\u2014';s.textContent=NONE;return;}\n"
             "const diff=D.getTime()-Date.now(),m=Math.abs(diff);\n"
             "const days=Math.floor(m/86400000),hours=Math.floor((m-days*86400000)/3600000);\n"
             "d.textContent=String(days);const w=diff>0?A:P;s.textContent=w[0]+hours+w[1];}\n"
             "tick();setInterval(tick,60000);\n"
             "</script>\n")
             .arg(target, jsonText(l.miniAppNoDateSet()), jsonText(ahead.value(0)), jsonText(ahead.value(1)),
                  jsonText(past.value(0)), jsonText(past.value(1)));
}

}  // namespace mini_app_templates_detail

namespace td = mini_app_templates_detail;

const QStringList& MiniAppTemplates::names() {
  static const QStringList all{QStringLiteral("tracker"),    QStringLiteral("checklist"),  QStringLiteral("notes"),
                               QStringLiteral("counter"),    QStringLiteral("calculator"), QStringLiteral("converter"),
                               QStringLiteral("randomizer"), QStringLiteral("countdown")};
  return all;
}

bool MiniAppTemplates::keepsData(const QString& name) {
  return name == u"tracker" || name == u"checklist" || name == u"notes" || name == u"counter";
}

std::optional<QString> MiniAppTemplates::defaultFieldFor(const QString& name) {
  if (name == u"checklist" || name == u"notes") return QStringLiteral("text");
  return std::nullopt;
}

nlohmann::ordered_json MiniAppTemplates::actionsFor(const QString& name) {
  auto actions = nlohmann::ordered_json::array();
  if (!keepsData(name)) return actions;
  const auto action = [](const char* n, const char* kind, const char* description) {
    return nlohmann::ordered_json{{"name", n}, {"kind", kind}, {"collection", "items"}, {"description", description}};
  };
  actions.push_back(action("add", "append", "Add an entry"));
  actions.push_back(action("list", "query", "List entries"));
  actions.push_back(action("remove", "delete", "Delete an entry by id"));
  if (name == u"checklist") actions.push_back(action("update", "update", "Toggle an entry"));
  return actions;
}

QString MiniAppTemplates::render(const QString& name, const MiniAppTemplateArgs& args) {
  if (name == u"tracker") return td::tracker(args, false);
  if (name == u"counter") return td::tracker(args, true);
  if (name == u"checklist") return td::textList(args, true);
  if (name == u"notes") return td::textList(args, false);
  if (name == u"calculator") return td::calculator(args);
  if (name == u"converter") return td::converter(args);
  if (name == u"randomizer") return td::randomizer(args);
  if (name == u"countdown") return td::countdown(args);
  return {};
}

std::optional<QDateTime> MiniAppTemplates::parseTargetDate(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})(?:[T ](\\d{2}):(\\d{2}))?"));
  const auto m = pattern.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  const int year = m.captured(1).toInt(), month = m.captured(2).toInt(), day = m.captured(3).toInt();
  const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
  const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute >= 60) return std::nullopt;
  const QDate date(year, month, day);
  if (!date.isValid()) return std::nullopt;
  return QDateTime(date, QTime(hour, minute));
}

std::optional<QDateTime> MiniAppTemplates::resolveTarget(int day, int month, std::optional<int> year,
                                                         const QDateTime& now) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (year) {
    const QDate date(*year, month, day);
    if (!date.isValid()) return std::nullopt;
    return QDateTime(date, QTime(0, 0));
  }
  const int first = now.date().year();
  for (int y = first; y <= first + 8; ++y) {
    const QDate date(y, month, day);
    if (!date.isValid()) continue;
    const QDateTime end(date, QTime(23, 59));
    if (end > now) return end;
  }
  return std::nullopt;
}

QString MiniAppTemplates::attr(const QString& text) {
  return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#39;"));
}

QString MiniAppTemplates::js(const QString& text) {
  QString kept;
  for (const QChar c : text)
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u' ' || c == u'_' ||
        c == u'-')
      kept += c;
  return QLatin1Char('"') + kept + QLatin1Char('"');
}

QString MiniAppTemplates::formula(const QString& text, const QStringList& keys) {
  static const QRegularExpression token(QStringLiteral("[A-Za-z_]\\w*|\\d+\\.?\\d*|[-+*/().%]"));
  QString out;
  auto it = token.globalMatch(text);
  while (it.hasNext()) {
    const QString t = it.next().captured();
    const QChar c = t.front();
    if (c.isLetter() || c == u'_') {
      if (keys.contains(t)) out += QStringLiteral("v(\"") + t + QStringLiteral("\")");
    } else {
      out += t;
    }
  }
  return out.isEmpty() ? QStringLiteral("0") : out;
}

QString MiniAppTemplates::number(double value) {
  if (!std::isfinite(value)) return QStringLiteral("1");
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

}  // namespace corvelle::app
