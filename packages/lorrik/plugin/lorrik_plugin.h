#pragma once

#include "channel_plugin.h"
#include "litert_lib.h"

#include "platform/event_channel.h"
#include "platform/method_channel.h"
#include "platform/plugin_registry.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <optional>

namespace corvelle::lorrik {

inline constexpr const char* kMethodsChannel = "com.example.lorrik/methods";
inline constexpr const char* kStreamChannel = "com.example.lorrik/stream";

// The sampler values a conversation was made with.
struct SamplerValues {
  qint64 topK = 40;
  double topP = 0.95;
  double temperature = 0.7;
  bool operator==(const SamplerValues&) const = default;
};

// The LiteRT-LM plug-in: loads one model file into an engine with one conversation, and
// answers prompts over its method channel, streaming replies over its event channel. Calls,
// listens and cancels arrive on the main thread; loading, replies and teardown run on the
// plug-in's own thread pool, and every stream event comes back to the main thread tagged
// with its generation, where a newer "startStream" drops it. The app sends the whole prompt
// each time: after each reply the conversation is replaced by a fresh one.
class LorrikPlugin : public QObject {
  Q_OBJECT
 public:
  // Opens both channels on `messenger` (the process's messenger when null).
  explicit LorrikPlugin(std::shared_ptr<LiteRtLib> lib = platformLiteRtLib(),
                        platform::BinaryMessenger* messenger = nullptr, QObject* parent = nullptr);
  // Closes the channels, tears the model down and waits for every task.
  ~LorrikPlugin() override;

  // One plug-in for the life of the registrar's messenger.
  static void registerWithRegistrar(platform::PluginRegistrar& registrar);

  void handle(const platform::MethodCall& call, platform::MethodResult result);

  // The first caches folder of the user, else the temporary folder.
  static QString currentCacheDir();

  std::optional<SamplerValues> currentSampler() const;
  int waitingEventCount() const { return _sink.pendingCount(); }

 private:
  struct Engine;
  struct Conversation;
  struct StreamTask;
  struct Request;

  void onListen(const platform::EventSink& sink);
  void onCancel();
  void emitOnMain(qint64 genId, engine::StreamEvent event);

  void handleInitialize(const QVariant& arguments, const platform::MethodResult& result);
  void initializeTask(QString modelPath, QString backend, bool supportsVision, bool speculative,
                      const platform::MethodResult& result);
  void handleSpeculativeQuery(const QVariant& arguments, const platform::MethodResult& result);
  void handleSendMessage(const QVariant& arguments, const platform::MethodResult& result);
  void handleStartStream(const QVariant& arguments, const platform::MethodResult& result);
  void sendMessageTask(const Request& request, const platform::MethodResult& result);
  void runStream(const std::shared_ptr<StreamTask>& task, const Request& request);

  // Answers the conversation, or throws std::runtime_error with the failure's description.
  std::shared_ptr<Conversation> makeConversation(const SamplerValues& sampler);
  std::shared_ptr<Conversation> ensureConversationWithSampler(const SamplerValues& sampler);
  void resetConversation();
  void teardown();

  bool gone() const { return _gone.load(); }

  std::shared_ptr<LiteRtLib> _lib;
  platform::BinaryMessenger* _messenger;
  engine::StreamSink _sink;  // main thread only

  mutable QMutex _stateLock;  // over the fields below up to the generation
  std::shared_ptr<Engine> _engine;
  std::shared_ptr<Conversation> _conversation;
  std::optional<SamplerValues> _currentSampler;
  int _tearingDown = 0;  // teardowns under way
  std::shared_ptr<StreamTask> _currentTask;

  std::atomic<qint64> _generation{0};
  std::atomic<bool> _gone{false};
  // One reply at a time on the plug-in's conversation.
  engine::GenerationTurn _turn;
  QThreadPool _pool;
};

}  // namespace corvelle::lorrik
