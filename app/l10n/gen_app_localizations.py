#!/usr/bin/env python3
"""Turns the ARB catalogues into the C++ classes of the message catalogue.

The English file is the template: it fixes the keys, their order, the placeholders and their
types. Every other language file must have exactly the same keys and the same placeholders;
anything else stops the build with a list of the problems. A language whose file does not
exist yet is generated from the English texts so that the build keeps working.

Feature areas add their texts as fragments, <catalogue>/en/<area>.arb, in the same format.
Their keys join the catalogue after the main file's, and a key may be defined only once. A
language translates an area in <catalogue>/<code>/<area>.arb, which must hold exactly the keys
of the English fragment; an area a language has not translated yet shows in English.

Usage: gen_app_localizations.py --catalogue DIR --out DIR --codes en,ar,... [--stamp FILE]
"""

import argparse
import json
import os
import sys

TYPES = {"String": "const QString&", "int": "qint64", "Object": "const QVariant&"}


class MessageError(Exception):
    pass


# --- ICU message parsing -------------------------------------------------------------------
# Nodes: ("text", str) | ("arg", name) | ("select", name, [(case, [nodes])])


def parse_message(text):
    nodes, pos = _parse_nodes(text, 0, top=True)
    if pos != len(text):
        raise MessageError("unbalanced '}' at %d" % pos)
    return nodes


def _add_text(nodes, s):
    if not s:
        return
    if nodes and nodes[-1][0] == "text":
        nodes[-1] = ("text", nodes[-1][1] + s)
    else:
        nodes.append(("text", s))


def _parse_nodes(text, pos, top):
    nodes = []
    n = len(text)
    while pos < n:
        c = text[pos]
        if c == "'":
            nxt = text[pos + 1] if pos + 1 < n else ""
            if nxt == "'":
                _add_text(nodes, "'")
                pos += 2
            elif nxt in "{}":
                # Quoted literal up to the next lone apostrophe; '' inside stands for one.
                pos += 1
                buf = []
                while True:
                    if pos >= n:
                        raise MessageError("unterminated quote")
                    if text[pos] == "'":
                        if pos + 1 < n and text[pos + 1] == "'":
                            buf.append("'")
                            pos += 2
                            continue
                        pos += 1
                        break
                    buf.append(text[pos])
                    pos += 1
                _add_text(nodes, "".join(buf))
            else:
                _add_text(nodes, "'")
                pos += 1
        elif c == "{":
            node, pos = _parse_argument(text, pos + 1)
            nodes.append(node)
        elif c == "}":
            if top:
                raise MessageError("unexpected '}' at %d" % pos)
            return nodes, pos
        else:
            _add_text(nodes, c)
            pos += 1
    if not top:
        raise MessageError("missing '}'")
    return nodes, pos


def _skip_ws(text, pos):
    while pos < len(text) and text[pos].isspace():
        pos += 1
    return pos


def _read_ident(text, pos):
    start = pos
    while pos < len(text) and (text[pos].isalnum() or text[pos] in "_."):
        pos += 1
    return text[start:pos], pos


def _parse_argument(text, pos):
    pos = _skip_ws(text, pos)
    name, pos = _read_ident(text, pos)
    if not name or not name[0].isalpha():
        raise MessageError("bad placeholder name at %d" % pos)
    pos = _skip_ws(text, pos)
    if pos < len(text) and text[pos] == "}":
        return ("arg", name), pos + 1
    if pos >= len(text) or text[pos] != ",":
        raise MessageError("bad placeholder %r" % name)
    pos = _skip_ws(text, pos + 1)
    kind, pos = _read_ident(text, pos)
    if kind != "select":
        raise MessageError("unsupported argument type %r for %r" % (kind, name))
    pos = _skip_ws(text, pos)
    if pos >= len(text) or text[pos] != ",":
        raise MessageError("missing ',' after select")
    pos += 1
    cases = []
    while True:
        pos = _skip_ws(text, pos)
        if pos < len(text) and text[pos] == "}":
            pos += 1
            break
        case, pos = _read_ident(text, pos)
        if not case:
            raise MessageError("bad select case in %r" % name)
        pos = _skip_ws(text, pos)
        if pos >= len(text) or text[pos] != "{":
            raise MessageError("select case %r without a message" % case)
        body, pos = _parse_nodes(text, pos + 1, top=False)
        pos += 1  # the closing brace of the case
        if any(node[0] != "text" for node in body):
            raise MessageError("select case %r may hold only text" % case)
        if case in (c for c, _ in cases):
            raise MessageError("select case %r twice" % case)
        cases.append((case, "".join(node[1] for node in body)))
    if "other" not in (c for c, _ in cases):
        raise MessageError("select %r has no 'other' case" % name)
    return ("select", name, cases), pos


def placeholders_of(nodes):
    return [node[1] for node in nodes if node[0] in ("arg", "select")]


def select_cases_of(nodes):
    return {node[1]: [c for c, _ in node[2]] for node in nodes if node[0] == "select"}


# --- loading and checking ------------------------------------------------------------------


def load_arb(path):
    with open(path, encoding="utf-8") as f:
        try:
            return json.load(f)
        except json.JSONDecodeError as e:
            raise SystemExit("%s: not valid JSON: %s" % (path, e))


def messages_of(arb):
    return [(k, v) for k, v in arb.items() if not k.startswith("@")]


def load_template(path):
    arb = load_arb(path)
    keys = []
    problems = []
    for key, text in messages_of(arb):
        meta = arb.get("@" + key, {})
        declared = meta.get("placeholders", {})
        try:
            nodes = parse_message(text)
        except MessageError as e:
            problems.append("%s: %s" % (key, e))
            continue
        used = placeholders_of(nodes)
        if sorted(used) != sorted(declared) or len(set(used)) != len(used):
            problems.append("%s: placeholders %s, declared %s" % (key, used, list(declared)))
        params = []
        for name, spec in declared.items():
            t = spec.get("type", "String")
            if t not in TYPES:
                problems.append("%s: placeholder %s has unknown type %s" % (key, name, t))
            params.append((name, t))
        if not text:
            problems.append("%s: empty text" % key)
        keys.append({"key": key, "params": params, "nodes": nodes, "english": text})
    if problems:
        raise SystemExit("%s:\n  %s" % (path, "\n  ".join(problems)))
    return keys


def check_language(path, code, template):
    arb = load_arb(path)
    problems = []
    if arb.get("@@locale") != code:
        problems.append('"@@locale" is %r, expected %r' % (arb.get("@@locale"), code))
    messages = dict(messages_of(arb))
    wanted = [k["key"] for k in template]
    missing = [k for k in wanted if k not in messages]
    extra = [k for k in messages if k not in set(wanted)]
    if missing:
        problems.append("missing keys: " + ", ".join(missing))
    if extra:
        problems.append("unknown keys: " + ", ".join(extra))
    parsed = {}
    for entry in template:
        key = entry["key"]
        if key not in messages:
            continue
        text = messages[key]
        if not isinstance(text, str) or not text:
            problems.append("%s: empty text" % key)
            continue
        try:
            nodes = parse_message(text)
        except MessageError as e:
            problems.append("%s: %s" % (key, e))
            continue
        used = placeholders_of(nodes)
        expected = [name for name, _ in entry["params"]]
        if sorted(used) != sorted(expected):
            problems.append("%s: placeholders %s, English has %s" % (key, used, expected))
        # A language may leave out a case whose text would be its "other" text; it may not
        # invent cases that no caller passes.
        english_cases = select_cases_of(entry["nodes"])
        for name, cases in select_cases_of(nodes).items():
            unknown = [c for c in cases if c not in english_cases.get(name, [])]
            if unknown:
                problems.append("%s: select cases %s are not in English" % (key, unknown))
        parsed[key] = nodes
    if problems:
        raise SystemExit("%s:\n  %s" % (path, "\n  ".join(problems)))
    return parsed


# --- C++ output ------------------------------------------------------------------------------


def cpp_literal(s):
    out = []
    for ch in s:
        o = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20:
            raise SystemExit("control character U+%04X in a text" % o)
        elif o < 0x80:
            out.append(ch)
        elif o <= 0xFFFF:
            out.append("\\u%04X" % o)
        else:
            out.append("\\U%08X" % o)
    return 'u"' + "".join(out) + '"'


def comment_text(s):
    s = s.replace("\n", "\\n").replace("*/", "* /")
    # Direction marks stay out of the source: they make code hard to read and compilers warn.
    return "".join(ch if ch.isprintable() and not (0x200B <= ord(ch) <= 0x200F or 0x202A <= ord(ch) <= 0x202E or 0x2066 <= ord(ch) <= 0x2069) else "\\u%04X" % ord(ch) for ch in s)


def class_name(code):
    return "AppLocalizations" + code[0].upper() + code[1:]


def signature(entry, with_names=True):
    parts = []
    for name, t in entry["params"]:
        parts.append(TYPES[t] + (" " + name if with_names else ""))
    return ", ".join(parts)


def arg_text(name, t):
    if t == "int":
        return "QString::number(%s)" % name
    if t == "Object":
        return "%s.toString()" % name
    return name


HEADER_NOTE = "// Generated from the catalogue files in app/l10n/catalogue by gen_app_localizations.py; do not edit.\n"


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def plain_keys(template):
    return [e for e in template if not e["params"]]


def utf16_length(s):
    return sum(2 if ord(ch) > 0xFFFF else 1 for ch in s)


def gen_interface(template, codes):
    # No virtual getters: a class with one virtual function per key gives every language a
    # table of thousands of pointers that the loader relocates at every start. Plain keys read
    # the language's text table; keys with arguments call the language's own function.
    lines = [HEADER_NOTE, "#pragma once\n\n",
             "#include <QLocale>\n#include <QString>\n#include <QVariant>\n\n",
             "#include <array>\n#include <memory>\n#include <stdexcept>\n\n",
             "namespace corvelle::app {\n\n",
             "// The interface's texts in one language: one operation per message key. Plain keys\n",
             "// return constant texts (no allocation); the others join their arguments into a new\n",
             "// text. One subclass per language; none falls back to another at run time.\n",
             "class AppLocalizations {\n public:\n",
             "  virtual ~AppLocalizations() = default;\n",
             "  AppLocalizations(const AppLocalizations&) = delete;\n",
             "  AppLocalizations& operator=(const AppLocalizations&) = delete;\n\n",
             "  // The language code the class was made for (\"en\", \"pt\", ...).\n",
             "  const QString& localeName() const { return _localeName; }\n\n",
             "  // The catalogue of the app's current language (English until the app root chose one).\n",
             "  static const AppLocalizations& current();\n\n"]
    plain_index = {e["key"]: i for i, e in enumerate(plain_keys(template))}
    for entry in template:
        lines.append("  // %s\n" % comment_text(entry["english"]))
        if entry["params"]:
            lines.append("  QString %s(%s) const;\n" % (entry["key"], signature(entry)))
        else:
            lines.append("  QString %s() const { return text(%d); }\n" % (entry["key"], plain_index[entry["key"]]))
    lines.append("\n protected:\n")
    lines.append("  // `language`: the code's place in kAppLocalizationsCodes. `texts` holds the plain keys'\n")
    lines.append("  // texts one after the other, each ended by a null; text i starts at offsets[i].\n")
    lines.append("  AppLocalizations(QString localeName, int language, const char16_t* texts, const quint32* offsets)\n")
    lines.append("      : _localeName(std::move(localeName)), _language(language), _texts(texts), _offsets(offsets) {}\n\n")
    lines.append(" private:\n")
    lines.append("  QString text(int key) const {\n")
    lines.append("    return QString::fromRawData(reinterpret_cast<const QChar*>(_texts + _offsets[key]),\n")
    lines.append("                                qsizetype(_offsets[key + 1] - _offsets[key] - 1));\n  }\n\n")
    lines.append("  QString _localeName;\n  int _language;\n  const char16_t* _texts;\n  const quint32* _offsets;\n};\n\n")
    lines.append("// The language codes that have a class, in alphabetical order.\n")
    lines.append("inline constexpr std::array<const char*, %d> kAppLocalizationsCodes{%s};\n\n"
                 % (len(codes), ", ".join('"%s"' % c for c in sorted(codes))))
    lines.append("// Raised for a locale that has no class.\n")
    lines.append("class LocalizationError : public std::logic_error {\n public:\n  using std::logic_error::logic_error;\n};\n\n")
    lines.append("// A new object of the class whose code is the locale's canonical language code;\n")
    lines.append("// LocalizationError for any other language.\n")
    lines.append("std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale);\n\n")
    lines.append("// The catalogue's loader: which locales it serves and the catalogue for one of them.\n")
    lines.append("class AppLocalizationsDelegate {\n public:\n")
    lines.append("  bool isSupported(const QLocale& locale) const;\n")
    lines.append("  // Loading never waits: all texts are compiled in.\n")
    lines.append("  std::unique_ptr<AppLocalizations> load(const QLocale& locale) const { return lookupAppLocalizations(locale); }\n")
    lines.append("  // A rebuilt root keeps the catalogue it has for an unchanged locale.\n")
    lines.append("  bool shouldReload(const AppLocalizationsDelegate&) const { return false; }\n};\n\n")
    lines.append("}  // namespace corvelle::app\n")
    return "".join(lines)


def gen_lookup(codes, template):
    lines = [HEADER_NOTE, '#include "l10n/gen/app_localizations.h"\n\n']
    for code in sorted(codes):
        lines.append('#include "l10n/gen/app_localizations_%s.h"\n' % code)
    lines.append('\n#include "l10n/locale_resolution.h"\n\n')
    lines.append("namespace corvelle::app {\n\n")
    lines.append("std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale) {\n")
    lines.append("  const QString code = canonicalLanguageCode(locale.name());\n")
    for code in sorted(codes):
        lines.append('  if (code == u"%s") return std::make_unique<%s>();\n' % (code, class_name(code)))
    lines.append('  throw LocalizationError(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \\"%1\\". "\n')
    lines.append('                                        "This is likely a fault in how the catalogue was generated; please report it "\n')
    lines.append('                                        "together with the locale.").arg(locale.name()).toStdString());\n')
    lines.append("}\n\n")
    lines.append("bool AppLocalizationsDelegate::isSupported(const QLocale& locale) const {\n")
    lines.append("  return isSupportedLanguage(locale.name());\n}\n")
    ordered = sorted(codes)
    for entry in template:
        if not entry["params"]:
            continue
        names = ", ".join(name for name, _ in entry["params"])
        lines.append("\nQString AppLocalizations::%s(%s) const {\n  switch (_language) {\n" % (entry["key"], signature(entry)))
        for i, code in enumerate(ordered[:-1]):
            lines.append("    case %d:\n      return static_cast<const %s*>(this)->%s(%s);\n"
                         % (i, class_name(code), entry["key"], names))
        lines.append("    default:\n      return static_cast<const %s*>(this)->%s(%s);\n  }\n}\n"
                     % (class_name(ordered[-1]), entry["key"], names))
    lines.append("\n}  // namespace corvelle::app\n")
    return "".join(lines)


def gen_language_header(code, template):
    cls = class_name(code)
    lines = [HEADER_NOTE, "#pragma once\n\n", '#include "l10n/gen/app_localizations.h"\n\n',
             "namespace corvelle::app {\n\n",
             "class %s final : public AppLocalizations {\n public:\n" % cls,
             "  %s();\n\n" % cls,
             "  // The keys with arguments in this language (AppLocalizations calls them).\n"]
    for entry in template:
        if entry["params"]:
            lines.append("  QString %s(%s) const;\n" % (entry["key"], signature(entry)))
    lines.append("};\n\n}  // namespace corvelle::app\n")
    return "".join(lines)


def gen_language_source(code, codes, template, parsed):
    cls = class_name(code)
    # The names differ per language: the sources are compiled in batches.
    tag = code[0].upper() + code[1:]
    lines = [HEADER_NOTE, '#include "l10n/gen/app_localizations_%s.h"\n\n' % code,
             '#include "l10n/message_select.h"\n\n',
             "namespace corvelle::app {\n\n",
             "namespace {\n\n",
             "// The plain keys' texts, in the order of the keys.\n",
             "constexpr char16_t k%sTexts[] =\n" % tag]
    offsets = [0]
    for entry in plain_keys(template):
        text = "".join(n[1] for n in parsed[entry["key"]])
        lines.append('    %s u"\\0"\n' % cpp_literal(text))
        offsets.append(offsets[-1] + utf16_length(text) + 1)
    lines.append("    ;\n\n")
    lines.append("constexpr quint32 k%sOffsets[] = {%s};\n\n" % (tag, ", ".join(str(o) for o in offsets)))
    lines.append("static_assert(std::size(k%sTexts) == %d);\n\n" % (tag, offsets[-1] + 1))
    lines.append("}  // namespace\n\n")
    lines.append('%s::%s() : AppLocalizations(QStringLiteral("%s"), %d, k%sTexts, k%sOffsets) {}\n'
                 % (cls, cls, code, sorted(codes).index(code), tag, tag))
    for entry in template:
        if not entry["params"]:
            continue
        nodes = parsed[entry["key"]]
        types = dict(entry["params"])
        lines.append("\nQString %s::%s(%s) const {\n" % (cls, entry["key"], signature(entry)))
        lines.append("  QString text;\n")
        for node in nodes:
            if node[0] == "text":
                lines.append("  text += QStringView(%s);\n" % cpp_literal(node[1]))
            elif node[0] == "arg":
                lines.append("  text += %s;\n" % arg_text(node[1], types[node[1]]))
            else:
                _, name, cases = node
                names = ", ".join("QStringView(%s)" % cpp_literal(c) for c, _ in cases)
                texts = ", ".join("QStringView(%s)" % cpp_literal(t) for _, t in cases)
                lines.append("  static constexpr QStringView kCases[] = {%s};\n" % names)
                lines.append("  static constexpr QStringView kTexts[] = {%s};\n" % texts)
                lines.append("  text += kTexts[selectCase(%s, kCases)];\n" % arg_text(name, types[name]))
        lines.append("  return text;\n}\n")
    lines.append("\n}  // namespace corvelle::app\n")
    return "".join(lines)


def gen_key_table(template):
    """A table of every key with a caller that takes its arguments as texts; the tests walk it."""
    h = [HEADER_NOTE, "#pragma once\n\n", '#include "l10n/gen/app_localizations.h"\n\n',
         "#include <QStringList>\n\n#include <array>\n\n",
         "namespace corvelle::app {\n\n",
         "struct AppLocalizationsKey {\n  const char* name;\n  QStringList placeholders;\n",
         "  // Calls the key; `args` in placeholder order (int placeholders as decimal texts).\n",
         "  QString (*call)(const AppLocalizations& texts, const QStringList& args);\n};\n\n",
         "const std::array<AppLocalizationsKey, %d>& appLocalizationsKeys();\n\n" % len(template),
         "}  // namespace corvelle::app\n"]
    c = [HEADER_NOTE, '#include "l10n/gen/app_localizations_keys.h"\n\n',
         "namespace corvelle::app {\n\n",
         "const std::array<AppLocalizationsKey, %d>& appLocalizationsKeys() {\n" % len(template),
         "  static const std::array<AppLocalizationsKey, %d> keys{{\n" % len(template)]
    for entry in template:
        args = []
        for i, (name, t) in enumerate(entry["params"]):
            if t == "int":
                args.append("a.value(%d).toLongLong()" % i)
            elif t == "Object":
                args.append("QVariant(a.value(%d))" % i)
            else:
                args.append("a.value(%d)" % i)
        names = ", ".join('QStringLiteral("%s")' % n for n, _ in entry["params"])
        c.append('      {"%s", {%s}, [](const AppLocalizations& t, [[maybe_unused]] const QStringList& a) { return t.%s(%s); }},\n'
                 % (entry["key"], names, entry["key"], ", ".join(args)))
    c.append("  }};\n  return keys;\n}\n\n}  // namespace corvelle::app\n")
    return "".join(h), "".join(c)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--catalogue", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--codes", required=True)
    ap.add_argument("--template", default="en")
    ap.add_argument("--check-only", action="store_true", help="check the files, write nothing")
    args = ap.parse_args()
    codes = [c for c in args.codes.split(",") if c]

    main_template = load_template(os.path.join(args.catalogue, "app_%s.arb" % args.template))
    template = list(main_template)
    fragment_dir = os.path.join(args.catalogue, args.template)
    fragments = sorted(f for f in os.listdir(fragment_dir) if f.endswith(".arb")) if os.path.isdir(fragment_dir) else []
    defined = {e["key"]: "app_%s.arb" % args.template for e in template}
    fragment_templates = {}
    for name in fragments:
        path = os.path.join(fragment_dir, name)
        fragment_templates[name] = load_template(path)
        for entry in fragment_templates[name]:
            if entry["key"] in defined:
                raise SystemExit("%s: key %s is already defined in %s" % (path, entry["key"], defined[entry["key"]]))
            defined[entry["key"]] = name
            template.append(entry)
    english = {e["key"]: e["nodes"] for e in template}
    languages = {}
    for code in codes:
        path = os.path.join(args.catalogue, "app_%s.arb" % code)
        if code == args.template:
            languages[code] = english
        elif os.path.exists(path):
            languages[code] = dict(english)
            languages[code].update(check_language(path, code, main_template))
        if code != args.template:
            translated_dir = os.path.join(args.catalogue, code)
            translated = sorted(f for f in os.listdir(translated_dir) if f.endswith(".arb")) if os.path.isdir(translated_dir) else []
            for name in translated:
                path = os.path.join(translated_dir, name)
                if name not in fragment_templates:
                    raise SystemExit("%s: there is no English fragment %s" % (path, name))
                if languages[code] is english:
                    languages[code] = dict(english)
                languages[code].update(check_language(path, code, fragment_templates[name]))
        else:
            print("gen_app_localizations: no catalogue for %r yet, using the English texts" % code, file=sys.stderr)
            languages[code] = english
    if args.check_only:
        return

    out = os.path.join(args.out, "l10n", "gen")
    os.makedirs(out, exist_ok=True)
    write_if_changed(os.path.join(out, "app_localizations.h"), gen_interface(template, codes))
    write_if_changed(os.path.join(out, "app_localizations.cpp"), gen_lookup(codes, template))
    for code in codes:
        write_if_changed(os.path.join(out, "app_localizations_%s.h" % code), gen_language_header(code, template))
        write_if_changed(os.path.join(out, "app_localizations_%s.cpp" % code),
                         gen_language_source(code, codes, template, languages[code]))
    keys_h, keys_cpp = gen_key_table(template)
    write_if_changed(os.path.join(out, "app_localizations_keys.h"), keys_h)
    write_if_changed(os.path.join(out, "app_localizations_keys.cpp"), keys_cpp)


if __name__ == "__main__":
    main()
