#pragma once

#include "agents/tools/agent_tool_handler.h"

#include <QUrl>

#include <optional>

namespace corvelle::app {

// What the device tools need of the screens: the image picker for "gallery" (a file dialog)
// and the notice that shared text is on the clipboard. The app library installs the desktop forms at start-up;
// until then the picker answers nothing picked and notices go nowhere.
struct DeviceToolsHost {
  std::function<QCoro::Task<std::optional<QString>>()> pickImage;
  // Tells the person that `text` is on the clipboard, ready to paste where they share it.
  std::function<void(const QString& text)> sharedViaClipboard;
};

// The system actions: a mail or maps address through the URL opener, everything else
// unavailable on this platform. invoke() never fails; its answer says what happened.
class DeviceActionsChannel {
 public:
  static QCoro::Task<ToolArgs> invoke(QString toolName, ToolArgs args);
  // The answer as the model's observation: its JSON on success, an AgentToolError with the
  // same JSON when the action failed or is unavailable.
  static std::optional<AgentToolHandler> handlerFor(const QString& name);

  // The addresses invoke() opens.
  static QUrl mailAddress(const ToolArgs& args);
  static QUrl mapAddress(const ToolArgs& args);
};

// take_photo, send_sms, share_text, open_url, clipboard_read and clipboard_write. Each answers a
// short JSON text; a refused launch is an error answer.
class DeviceTools {
 public:
  static QCoro::Task<QString> takePhoto(ToolArgs args);
  static QCoro::Task<QString> sendSms(ToolArgs args);
  static QCoro::Task<QString> shareText(ToolArgs args);
  static QCoro::Task<QString> openUrl(ToolArgs args);
  static QCoro::Task<QString> clipboardRead(ToolArgs args);
  static QCoro::Task<QString> clipboardWrite(ToolArgs args);

  // As above, with an error or unavailable answer turned into an AgentToolError.
  static std::optional<AgentToolHandler> handlerFor(const QString& name);

  static QUrl smsAddress(const ToolArgs& args);

  static void setHost(DeviceToolsHost host);
  // Tests: every address that would be opened goes here instead; the answer is the opener's.
  static void setUrlOpenerForTesting(std::function<bool(const QUrl&)> opener);
};

// Encodes as a URI component: UTF-8, everything but letters, digits and -_.!~*'() escaped.
QString encodeUriComponent(const QString& text);

}  // namespace corvelle::app
