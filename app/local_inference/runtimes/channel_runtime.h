#pragma once

#include "local_inference/runtimes/inference_runtime.h"

#include <QVariantMap>

#include <memory>

namespace corvelle::app {

class StreamStopper;

// A runtime whose engine is a plug-in of the host process, reached over a method
// channel ("initialize", "startStream", "sendMessage", "close") and an event channel
// that carries the text pieces. The plug-in keeps the model; the loaded flag mirrors it.
class ChannelRuntime : public InferenceRuntime {
 public:
  // While the engine suits this machine and the plug-in answers its channel.
  bool isAvailableOnCurrentPlatform() override;
  // "initialize" with the runtime's arguments; a plug-in error whose code the runtime
  // passes on fails the load with its message, any other reads as false.
  QCoro::Task<bool> loadModel(QString path, RuntimeConfig config) override;
  // Passes maxTokens, topK, temperature and topP; each chunk counts as one token.
  QCoro::AsyncGenerator<RuntimeStreamRecord> inferStream(QString prompt, InferenceParams params,
                                                         GenerationInputs inputs = {}) override;
  QCoro::Task<Completion> complete(QString prompt, InferenceParams params, GenerationInputs inputs = {}) override;
  // Ends the running stream now and stops listening to the plug-in.
  void stop() override;
  QCoro::Task<> unloadModel() override;

  bool isLoaded() const { return _loaded; }

 protected:
  // The class name the "No model loaded in …" message gives.
  virtual QString runtimeClassName() const = 0;
  virtual QString methodsChannel() const = 0;
  virtual QString streamChannel() const = 0;
  virtual QVariantMap initializeArguments(const QString& path, const RuntimeConfig& config) const = 0;
  // Whether a plug-in error of this code fails the load (others read as false).
  virtual bool passesOnLoadError(const QString& code) const = 0;
  // The load's message when the plug-in gave none.
  virtual QString loadFailedMessage() const = 0;
  // Media of a message in the plug-in's arguments; the default sends none.
  virtual void addMedia(QVariantMap& arguments, const GenerationInputs& inputs) const;
  // Whether a plug-in error of this code during a generation means the model is gone.
  virtual bool dropsModelOn(const QString& code) const;
  // Whether this machine can run the engine at all.
  virtual bool engineSuitsHost() { return true; }

 private:
  QVariantMap messageArguments(const QString& prompt, const InferenceParams& params,
                               const GenerationInputs& inputs) const;
  void noteGenerationError(const std::exception& e);

  bool _loaded = false;
  bool _pluginMissing = false;
  std::shared_ptr<StreamStopper> _running;
};

}  // namespace corvelle::app
