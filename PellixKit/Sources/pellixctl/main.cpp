/*
 * Sets the environment's locale before PellixCLI::run, whose result becomes the exit status.
 */
#include <clocale>

#include "PellixCLI/Commands.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  return PellixCLI::run(argc, argv);
}
