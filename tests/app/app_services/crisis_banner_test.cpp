#include "app_services/ui/crisis_resource_banner.h"

#include <QApplication>
#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

template <typename T>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

TEST(CrisisBanner, CrisisBannerDismisses) {
  int dismissed = 0;
  CrisisResourceBanner banner(
      {QStringLiteral("Title"), QStringLiteral("Text"), QStringLiteral("Find"), QStringLiteral("Dismiss")},
      [&] { ++dismissed; });
  EXPECT_EQ(child<QLabel>(&banner, "crisisTitle")->text(), QStringLiteral("Title"));
  child<QToolButton>(&banner, "crisisDismiss")->click();
  EXPECT_EQ(dismissed, 1);
}
