#include "mlx_layer.h"

#include <sys/utsname.h>

namespace corvelle::brisca {

namespace {

// MLX runs on Apple silicon only; on this platform the layer exists so that the plug-in's
// protocol is whole, and every load says why it cannot run.
class UnavailableMlxLayer : public MlxLayer {
 public:
  void setCacheLimit(qint64) override {}
  std::shared_ptr<MlxModel> load(const QString&, const MlxTokenizerLoader&) override {
    throw MlxError(QStringLiteral("MLX is not available on this platform"),
                   QStringLiteral("MlxError.unavailable(\"MLX is not available on this platform\")"));
  }
};

}  // namespace

QString unameMachine() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return QString::fromLatin1(name.machine);
}

BriscaEngine BriscaEngine::platformDefault() {
  BriscaEngine engine;
  engine.layer = std::make_shared<UnavailableMlxLayer>();
  engine.loadTokenizer = [](const QString&, const UpstreamLoadOptions&) -> std::shared_ptr<UpstreamTokenizer> {
    throw MlxError(QStringLiteral("No tokenizer library on this platform"));
  };
  engine.hardwareName = unameMachine;
  return engine;
}

}  // namespace corvelle::brisca
