/*
 * Turns a tool name and its JSON arguments into a system action: opening an address, using the
 * clipboard or picking an image. Both handlerFor functions return a handler for a known name and
 * nullopt otherwise; the handler runs the tool, then failedUnlessDone turns an "error" or
 * "unavailable" answer into an AgentToolError. Mail, map, SMS and web addresses all leave through
 * openAddress. That function and the image picker, clipboard notice and test opener share one
 * static state, so the setters affect handlers already handed out.
 */
#include "agents/tools/device_tools.h"

#include "agents/tools/url_guard.h"

#include "platform/preferences.h"
#include "tools/builtin/tool_args.h"
#include "tools/tool_http.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

namespace corvelle::app {

namespace {

struct DeviceSeams {
  DeviceToolsHost host;
  std::function<bool(const QUrl&)> opener;
};

// Built on first use and kept for the life of the process, so the setters work whatever the order
// of static initialisation.
DeviceSeams& deviceSeams() {
  static DeviceSeams s;
  return s;
}

// The opener is looked up at each call and, when set, its bool stands in for the desktop's. False
// means the launch was refused, which callers report as an error answer.
bool openAddress(const QUrl& url) {
  if (deviceSeams().opener) return deviceSeams().opener(url);
  return QDesktopServices::openUrl(url);
}

// A value in its text form; absent or null is empty.
QString deviceText(const ToolArgs& args, const char* key) {
  // end() stands for arguments that are no object as well as for a missing key, so one test covers
  // both.
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || it->is_null()) return {};
  return tool_args::valueText(*it);
}

// A required text argument; absent, null or another type fails the call.
QString deviceRequiredText(const ToolArgs& args, const char* key) {
  // An empty string still counts as given: only the type is checked, not the length.
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string())
    throw AgentToolError(
        ToolError::argument(QStringLiteral("\"%1\" must be given as text").arg(QString::fromLatin1(key))).textForm());
  return QString::fromStdString(it->get<std::string>());
}

// Handlers report failure as AgentToolError, so a ToolError from the argument reader is rethrown
// as one with its text form.
std::optional<QString> deviceOptionalText(const ToolArgs& args, const char* key) {
  try {
    return tool_args::optionalString(args, key);
  } catch (const ToolError& e) {
    throw AgentToolError(e.textForm());
  }
}

QString compact(const ToolArgs& value) { return QString::fromStdString(value.dump()); }

ToolArgs answer(const char* result) { return ToolArgs{{"result", result}}; }

ToolArgs unavailable(const char* reason) { return ToolArgs{{"result", "unavailable"}, {"reason", reason}}; }

// A refused launch and a thrown std::exception both become an "error" answer, so the failure
// reaches the caller as data. The refusal message names just the scheme, as in "could not open
// mailto".
ToolArgs openAnswer(const QUrl& address) {
  try {
    if (openAddress(address)) return answer("success");
    return ToolArgs{{"result", "error"}, {"message", ("could not open " + address.scheme()).toStdString()}};
  } catch (const std::exception& e) {
    return ToolArgs{{"result", "error"}, {"message", e.what()}};
  }
}

// Throws rather than returning null, so the clipboard tools can use the reference without a test.
QClipboard& clipboard() {
  QClipboard* board = QGuiApplication::clipboard();
  if (!board) throw AgentToolError(ToolError::general(QStringLiteral("The clipboard is not available")).textForm());
  return *board;
}

constexpr const char* kLaunched = R"({"result":"launched"})";
constexpr const char* kSuccess = R"({"result":"success"})";
// Cancelling is not a failure: failedUnlessDone lets this answer through as an ordinary result.
constexpr const char* kCancelled = R"({"result":"cancelled"})";
constexpr const char* kSmsError = R"({"result":"error","message":"Could not open SMS app"})";
constexpr const char* kUrlError = R"({"result":"error","message":"Could not launch URL"})";

// An answer whose "result" is "error" or "unavailable" is a failed call.
QString failedUnlessDone(const QString& text) {
  // Parsing with exceptions off gives a discarded value for text that is not JSON; that is no
  // object, so such text is returned unchanged.
  const ToolArgs parsed = ToolArgs::parse(text.toStdString(), nullptr, false);
  if (parsed.is_object()) {
    const auto result = parsed.find("result");
    if (result != parsed.end() && (*result == "error" || *result == "unavailable")) throw AgentToolError(text);
  }
  return text;
}

}  // namespace

QString encodeUriComponent(const QString& text) {
  // Qt already leaves letters, digits and -._~ alone; the second argument adds the other marks to
  // keep. "a b&c" becomes "a%20b%26c".
  return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

QUrl DeviceActionsChannel::mailAddress(const ToolArgs& args) {
  const QString subject = deviceText(args, "subject");
  const QString body = deviceText(args, "body");
  QStringList parts;
  if (!subject.isEmpty()) parts << QStringLiteral("subject=") + encodeUriComponent(subject);
  if (!body.isEmpty()) parts << QStringLiteral("body=") + encodeUriComponent(body);
  QString address = QStringLiteral("mailto:") + encodeUriComponent(deviceText(args, "to"));
  if (!parts.isEmpty()) address += u'?' + parts.join(u'&');
  return QUrl::fromEncoded(address.toLatin1(), QUrl::StrictMode);
}

// The location is encoded as one query value, so "Rome, Italy" ends the address as
// "/?q=Rome%2C%20Italy" and an "&" in it cannot start another parameter.
QUrl DeviceActionsChannel::mapAddress(const ToolArgs& args) {
  const QString base = toolEndpoint(QStringLiteral("tools.maps_base_url"), QStringLiteral("https://maps.google.com"));
  return QUrl::fromEncoded((base + QStringLiteral("/?q=") + encodeUriComponent(deviceText(args, "location"))).toUtf8());
}

QCoro::Task<ToolArgs> DeviceActionsChannel::invoke(QString toolName, ToolArgs args) {
  if (toolName == u"send_email") co_return openAnswer(mailAddress(args));
  if (toolName == u"show_on_map") co_return openAnswer(mapAddress(args));
  if (toolName == u"send_sms_intent") co_return unavailable("sending SMS is only available on iPhone");
  if (toolName == u"create_calendar_event")
    co_return unavailable("creating calendar events is not yet supported on iOS/macOS");
  if (toolName == u"create_contact") co_return unavailable("creating contacts is not yet supported on iOS/macOS");
  // Also answers the names handlerFor accepts but no branch above handles, such as "flashlight_on"
  // or "get_battery_status".
  co_return unavailable("not supported on this platform");
}

std::optional<AgentToolHandler> DeviceActionsChannel::handlerFor(const QString& name) {
  static const QStringList names = {"flashlight_on",      "flashlight_off",        "send_email",
                                    "send_sms_intent",    "create_contact",        "show_on_map",
                                    "open_wifi_settings", "create_calendar_event", "set_ringer_mode",
                                    "get_battery_status", "get_device_info"};
  if (!names.contains(name)) return std::nullopt;
  return AgentToolHandler([name](const ToolArgs& args) -> QCoro::Task<QString> {
    // invoke takes its parameters by value, so it keeps its own copies and does not depend on the
    // caller's args while it runs.
    auto invoking = invoke(name, args);
    const ToolArgs result = co_await std::move(invoking);
    co_return failedUnlessDone(compact(result));
  });
}

QUrl DeviceTools::smsAddress(const ToolArgs& args) {
  const QString phone = deviceRequiredText(args, "phone");
  // A missing body still leaves "?body=" at the end: phone "+1 555" alone gives
  // "sms:%2B1%20555?body=".
  const QString body = deviceOptionalText(args, "body").value_or(QString());
  // The phone is encoded too: a "?" or "&" in it must not start the body or another field.
  return QUrl::fromEncoded(
      (QStringLiteral("sms:") + encodeUriComponent(phone) + QStringLiteral("?body=") + encodeUriComponent(body))
          .toLatin1());
}

QCoro::Task<QString> DeviceTools::takePhoto(ToolArgs args) {
  // A missing source means "camera", which is answered as unavailable; just the exact word
  // "gallery" reaches the picker.
  const QString source = deviceOptionalText(args, "source").value_or(QStringLiteral("camera"));
  if (source != u"gallery")
    co_return compact(ToolArgs{{"result", "unavailable"}, {"reason", "no camera picker on this platform"}});
  std::optional<QString> picked;
  if (const auto& pick = deviceSeams().host.pickImage) {
    auto picking = pick();
    picked = co_await std::move(picking);
  }
  // No picker installed, nothing picked and an empty path all end as a cancelled answer.
  if (!picked || picked->isEmpty()) co_return QString::fromLatin1(kCancelled);
  co_return compact(ToolArgs{{"path", picked->toStdString()}});
}

QCoro::Task<QString> DeviceTools::sendSms(ToolArgs args) {
  // Built before anything is opened, so a missing phone fails the call without launching an app.
  const QUrl address = smsAddress(args);
  co_return QString::fromLatin1(openAddress(address) ? kLaunched : kSmsError);
}

QCoro::Task<QString> DeviceTools::shareText(ToolArgs args) {
  const QString text = deviceRequiredText(args, "text");
  // Called for its check alone: a subject the reader rejects fails the call before the clipboard
  // is overwritten.
  deviceOptionalText(args, "subject");
  // No share sheet here: the text goes on the clipboard and the person is told so.
  clipboard().setText(text);
  if (const auto& notice = deviceSeams().host.sharedViaClipboard) notice(text);
  co_return QString::fromLatin1(kSuccess);
}

QCoro::Task<QString> DeviceTools::openUrl(ToolArgs args) {
  const QString text = deviceRequiredText(args, "url");
  const QUrl url(text, QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  // A model may only open web pages and mail drafts, never a file, a custom handler or a script.
  if (!url.isValid() || (scheme != u"http" && scheme != u"https" && scheme != u"mailto"))
    throw AgentToolError(
        ToolError::argument(QStringLiteral("only http, https and mailto addresses can be opened")).textForm());
  // The browser would reach the person's own machine and network as readily as the web tools.
  if (scheme != u"mailto") {
    // The guard has to finish before openAddress below; its refusal leaves as an AgentToolError
    // carrying the guard's display text.
    try {
      auto validating = UrlGuard::validate(text);
      co_await std::move(validating);
    } catch (const UrlGuardException& e) {
      throw AgentToolError(e.displayText());
    }
  }
  co_return QString::fromLatin1(openAddress(url) ? kLaunched : kUrlError);
}

QCoro::Task<QString> DeviceTools::clipboardRead(ToolArgs) {
  // A clipboard without text gives {"text":""}, not an error.
  co_return compact(ToolArgs{{"text", clipboard().text().toStdString()}});
}

QCoro::Task<QString> DeviceTools::clipboardWrite(ToolArgs args) {
  const QString text = deviceRequiredText(args, "text");
  clipboard().setText(text);
  co_return QString::fromLatin1(kSuccess);
}

// The tools share one signature, so a table of function pointers can serve them. A new tool needs
// an entry here to be reachable by name.
std::optional<AgentToolHandler> DeviceTools::handlerFor(const QString& name) {
  using Run = QCoro::Task<QString> (*)(ToolArgs);
  static const QHash<QString, Run> runs = {
      {"take_photo", &DeviceTools::takePhoto},         {"send_sms", &DeviceTools::sendSms},
      {"share_text", &DeviceTools::shareText},         {"open_url", &DeviceTools::openUrl},
      {"clipboard_read", &DeviceTools::clipboardRead}, {"clipboard_write", &DeviceTools::clipboardWrite},
  };
  const auto it = runs.find(name);
  if (it == runs.end()) return std::nullopt;
  const Run run = *it;
  return AgentToolHandler([run](const ToolArgs& args) -> QCoro::Task<QString> {
    auto running = run(args);
    const QString text = co_await std::move(running);
    co_return failedUnlessDone(text);
  });
}

// Replaces both callbacks together, so a host with one left empty clears the earlier one; the test
// opener is untouched.
void DeviceTools::setHost(DeviceToolsHost host) { deviceSeams().host = std::move(host); }

// Passing an empty function brings back the desktop opener.
void DeviceTools::setUrlOpenerForTesting(std::function<bool(const QUrl&)> opener) {
  deviceSeams().opener = std::move(opener);
}

}  // namespace corvelle::app
