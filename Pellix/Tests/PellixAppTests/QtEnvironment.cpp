#include <gtest/gtest.h>

#include <memory>

#include <QApplication>

#include "TestSupport/RuntimeFolder.h"

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "PellixAppTests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

// The runtime folder first: it is there before the application starts and goes after it.
const bool runtimeFolder = PellixTesting::registerRuntimeFolder();
const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
