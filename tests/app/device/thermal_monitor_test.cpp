/*
 * Feeds ThermalMonitor a made-up sysfs tree and checks the status it derives and the signals it
 * sends. CannedTree supplies the files, and the monitor gets the tree's root in place of the real
 * one. The first test reads current() once per case, while the later ones connect to statusChanged
 * and then rewrite the temperature file. Those need a running event loop, which QSignalSpy::wait
 * and QTest::qWait provide.
 */
#include "device/thermal_monitor.h"

#include "canned_tree.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace corvelle::app;

TEST(ThermalMonitor, HottestZoneAgainstItsOwnTripPoints) {
  // Linux gives these values in thousandths of a degree Celsius, so passive throttling starts at
  // 80 degrees here. 81000 is past passive and gives moderate, 95000 is past hot and gives severe,
  // and 100000 shows that reaching the critical point exactly is enough.
  const QByteArray trips[][2] = {{"passive", "80000"}, {"hot", "90000"}, {"critical", "100000"}};
  struct Case {
    const char* name;
    // An unreadable or absurd value makes its zone count for nothing. The status is unknown only
    // when no usable zone is left, so "" beside "85000" still gives moderate.
    std::vector<QByteArray> temps;  // one zone each, all with the trips above
    bool withTrips;
    ThermalStatus expected;
  } cases[] = {
      {"no zones", {}, true, ThermalStatus::unknown},
      {"cool", {"45000"}, true, ThermalStatus::none},
      {"near throttling", {"72000"}, true, ThermalStatus::light},
      {"throttling", {"45000", "81000"}, true, ThermalStatus::moderate},
      {"hot", {"95000"}, true, ThermalStatus::severe},
      {"critical", {"100000"}, true, ThermalStatus::critical},
      {"no trips", {"99000"}, false, ThermalStatus::none},
      {"damaged reading", {"warm"}, true, ThermalStatus::unknown},
      {"impossible reading", {"900000000"}, true, ThermalStatus::unknown},
      {"one good zone among damaged", {"", "85000"}, true, ThermalStatus::moderate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedTree t;
    // A cooling device sits beside the zones in every case and must not be taken for one; the case
    // without zones still expects unknown.
    t.write("sys/class/thermal/cooling_device0/type", "Processor\n");
    for (size_t z = 0; z < c.temps.size(); ++z) {
      const QString zone = QStringLiteral("sys/class/thermal/thermal_zone%1/").arg(z);
      t.write(zone + QStringLiteral("temp"), c.temps[z] + "\n");
      // Without trip points there is nothing to measure against, so even 99000 is expected to be
      // none.
      if (!c.withTrips) continue;
      for (int i = 0; i < 3; ++i) {
        t.write(zone + QStringLiteral("trip_point_%1_type").arg(i), trips[i][0] + "\n");
        t.write(zone + QStringLiteral("trip_point_%1_temp").arg(i), trips[i][1] + "\n");
      }
    }
    EXPECT_EQ(ThermalMonitor(t.root()).current(), c.expected);
  }
}

TEST(ThermalStatus, NamesAndSeverityOrder) {
  std::vector<ThermalStatus> all = {ThermalStatus::unknown, ThermalStatus::critical, ThermalStatus::none,
                                    ThermalStatus::emergency, ThermalStatus::light};
  // Sorting uses the order of the enum values. Unknown ranks above emergency, so a plain maximum
  // over several statuses would choose unknown.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.back(), ThermalStatus::unknown);
  EXPECT_EQ(all[all.size() - 2], ThermalStatus::emergency);
  EXPECT_EQ(thermalStatusName(ThermalStatus::unknown), QStringLiteral("unknown"));
  EXPECT_EQ(thermalStatusName(ThermalStatus::moderate), QStringLiteral("moderate"));
}

TEST(ThermalMonitor, AnnouncesEachChangeWhileSomethingListens) {
  CannedTree t;
  const QString zone = QStringLiteral("sys/class/thermal/thermal_zone0/");
  t.write(zone + QStringLiteral("temp"), "40000\n");
  t.write(zone + QStringLiteral("trip_point_0_type"), "passive\n");
  t.write(zone + QStringLiteral("trip_point_0_temp"), "80000\n");
  ThermalMonitor monitor(t.root(), 20);
  // The spy is itself a listener, and it is connected before the file changes so that the change
  // cannot be missed.
  QSignalSpy changes(&monitor, &ThermalMonitor::statusChanged);
  t.write(zone + QStringLiteral("temp"), "85000\n");
  ASSERT_TRUE(changes.wait(2000));
  // takeFirst also empties the spy, so the next signal is again the first entry.
  EXPECT_EQ(changes.takeFirst().at(0).value<ThermalStatus>(), ThermalStatus::moderate);
  // The same state again is no change.
  EXPECT_FALSE(changes.wait(200));
  t.write(zone + QStringLiteral("temp"), "40000\n");
  ASSERT_TRUE(changes.wait(2000));
  EXPECT_EQ(changes.takeFirst().at(0).value<ThermalStatus>(), ThermalStatus::none);
}

// Screens that listen are destroyed while still connected. Qt drops those connections with its
// own lock held, so the monitor must not ask it anything then: many receivers make sure one
// shares the monitor's lock. Polling stops with the last of them and starts again for the next.
TEST(ThermalMonitor, ListenersDestroyedWhileConnectedLeaveItWorking) {
  CannedTree t;
  const QString zone = QStringLiteral("sys/class/thermal/thermal_zone0/");
  t.write(zone + QStringLiteral("temp"), "40000\n");
  t.write(zone + QStringLiteral("trip_point_0_type"), "passive\n");
  t.write(zone + QStringLiteral("trip_point_0_temp"), "80000\n");
  ThermalMonitor monitor(t.root(), 20);
  {
    // Qt picks an object's lock from a fixed pool by its address, so with 2000 receivers a shared
    // lock is practically certain.
    std::vector<std::unique_ptr<QObject>> listeners(2000);
    for (auto& l : listeners) {
      l = std::make_unique<QObject>();
      // The receiver is passed as context, which ties the connection to its lifetime: leaving the
      // block destroys the vector and cuts all the connections.
      QObject::connect(&monitor, &ThermalMonitor::statusChanged, l.get(), [](ThermalStatus) {});
    }
  }
  // Runs the event loop with no listener left, so the spy below connects to a monitor that has
  // been idle.
  QTest::qWait(60);
  QSignalSpy changes(&monitor, &ThermalMonitor::statusChanged);
  t.write(zone + QStringLiteral("temp"), "85000\n");
  ASSERT_TRUE(changes.wait(2000));
  EXPECT_EQ(changes.takeFirst().at(0).value<ThermalStatus>(), ThermalStatus::moderate);
}
