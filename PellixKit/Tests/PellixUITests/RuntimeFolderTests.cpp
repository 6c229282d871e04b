// Qt keeps its runtime files in the suite's own runtime folder, which goes with the suite.

#include <gtest/gtest.h>

#include <QStandardPaths>

#include "TestApp.h"
#include "TestSupport/RuntimeFolder.h"

namespace {

TEST(QtRuntimeFolder, IsTheSuitesOwnPrivateFolder) {
  PellixUITesting::testApp();
  EXPECT_TRUE(PellixTesting::isOwnRuntimeFolder(
      QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString()));
}

TEST(QtRuntimeFolder, ARunWithNoRuntimeDirectoryLeavesNothingInTheTemporaryFolder) {
  EXPECT_TRUE(PellixTesting::leavesNothingInTheTemporaryFolder("QtRuntimeFolder.IsTheSuitesOwnPrivateFolder",
                                                                {{"QT_QPA_PLATFORM", "offscreen"}}));
}

}  // namespace
