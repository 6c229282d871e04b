#pragma once
// One QApplication for the whole test process, made on first use (widgets need one, and Qt
// allows only one per process).

#include <QApplication>

namespace PellixUITesting {

inline QApplication& testApp() {
  static int argc = 1;
  static char name[] = "PellixUITests";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

}  // namespace PellixUITesting
