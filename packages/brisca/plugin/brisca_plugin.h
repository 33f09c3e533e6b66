#pragma once

#include "channel_plugin.h"
#include "mlx_layer.h"

#include "platform/event_channel.h"
#include "platform/method_channel.h"
#include "platform/plugin_registry.h"

#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace corvelle::brisca {

inline constexpr const char* kMethodsChannel = "com.example.brisca/methods";
inline constexpr const char* kStreamChannel = "com.example.brisca/stream";

// The MLX plug-in: loads one MLX model folder and answers prompts over its method channel,
// streaming replies over its event channel. Calls, listens and cancels arrive on the main
// thread; loading and generation run on the plug-in's own thread pool, and every stream
// event comes back to the main thread tagged with its generation, where a newer
// "startStream" drops it.
class BriscaPlugin : public QObject {
  Q_OBJECT
 public:
  // Opens both channels on `messenger` (the process's messenger when null).
  explicit BriscaPlugin(BriscaEngine engine = BriscaEngine::platformDefault(),
                        platform::BinaryMessenger* messenger = nullptr, QObject* parent = nullptr);
  // Closes the channels, ends the running stream and waits for every task.
  ~BriscaPlugin() override;

  // One plug-in for the life of the registrar's messenger.
  static void registerWithRegistrar(platform::PluginRegistrar& registrar);

  void handle(const platform::MethodCall& call, platform::MethodResult result);

  // The hold-back of a stream and the events waiting for a listener, for tests.
  static qsizetype holdBackLength();
  int waitingEventCount() const { return _sink.pendingCount(); }

 private:
  struct LoadedModel;
  struct StreamTask;
  struct Request;

  void onListen(const platform::EventSink& sink);
  void onCancel();
  void handleInitialize(const QVariant& arguments, const platform::MethodResult& result);
  void handleSendMessage(const QVariant& arguments, const platform::MethodResult& result);
  void handleStartStream(const QVariant& arguments, const platform::MethodResult& result);
  void handleClose(const platform::MethodResult& result);
  void runStream(const std::shared_ptr<StreamTask>& task, Request request);
  // The event reaches the sink only while `genId` is still the latest stream.
  void postForGeneration(qint64 genId, engine::StreamEvent event);
  void cancelCurrentTask();
  // Why a reply must end now: the plug-in is going away.
  bool gone() const { return _gone.load(); }

  platform::BinaryMessenger* _messenger;
  BriscaEngine _engine;
  const QStringList _stopSequences;
  engine::StreamSink _sink;  // main thread only

  mutable QMutex _stateLock;  // over the two fields below
  bool _isModelLoaded = false;
  std::shared_ptr<LoadedModel> _modelContainer;

  std::atomic<qint64> _generation{0};
  std::shared_ptr<StreamTask> _currentTask;  // main thread only
  std::atomic<bool> _gone{false};
  QThreadPool _pool;
};

}  // namespace corvelle::brisca
