#pragma once

#include <QFrame>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QHBoxLayout;

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// The "Discover" panel of an empty chat: one card for each of knowledge bases, agent tasks and
// voice mode. A tapped card goes away for good; the panel goes once every card it can show was
// tried, or when it is closed. A feature without an action (not in this build, or switched off)
// has no card.
class FeatureDiscoveryBanner : public QFrame {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> tryKnowledgeBases;
    std::function<void()> tryAgentTasks;
    std::function<void()> tryVoiceMode;
  };

  // The ids in card order.
  static const QStringList& featureIds();
  static QString triedKey(const QString& id);
  static QString dismissedKey();

  // `prefs` may be null: nothing is remembered then beyond this panel.
  FeatureDiscoveryBanner(platform::Preferences* prefs, Actions actions, QWidget* parent = nullptr);

  // Whether the panel shows anything: not closed and a card left.
  bool visibleNow() const;
  // The ids whose cards stand in the panel, in order.
  QStringList shownCards() const;
  void tapCard(const QString& id);
  void dismiss();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  std::function<void()> actionFor(const QString& id) const;
  void rebuild();
  platform::Preferences* _prefs;
  Actions _actions;
  bool _dismissed = false;
  QSet<QString> _tried;
  bool _shownLogged = false;
};

}  // namespace corvelle::app
