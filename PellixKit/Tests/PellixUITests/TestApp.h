#pragma once
// One QApplication for the whole test process, made on first use (widgets need one, and Qt
// allows only one per process). It is destroyed when the tests end, before the process's exit
// handlers run: Qt's own statics must still be alive while it goes. The process has a runtime
// folder of its own from before the first test, so that Qt, whenever it starts, keeps its
// runtime files there; the folder goes after the application.

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

#include "TestSupport/RuntimeFolder.h"

namespace PellixUITesting {

inline std::unique_ptr<QApplication>& applicationSlot() {
  static std::unique_ptr<QApplication> app;
  return app;
}

class ApplicationEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { applicationSlot().reset(); }
};

inline QApplication& testApp() {
  static int argc = 1;
  static char name[] = "PellixUITests";
  static char* argv[] = {name, nullptr};
  auto& app = applicationSlot();
  if (!app) {
    app = std::make_unique<QApplication>(argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);  // GoogleTest takes ownership
  }
  return *app;
}

inline const bool runtimeFolder = PellixTesting::registerRuntimeFolder([] { testApp(); });

}  // namespace PellixUITesting
