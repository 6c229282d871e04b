#pragma once
// How pellixctl talks to its user: results on standard output, one unbuffered line at a time;
// diagnostics, the usage text and failures on standard error, each in one write; the exit
// status (0 done, 1 failure, 2 usage).

#include <string>
#include <string_view>

#include "CANCore/CANError.h"
#include "PellixCLI/ModuleText.h"

namespace PellixCLI {

/// Thrown by fail() and usage() to end the command with a status; run() turns it into the
/// process's exit status after every object of the command has been closed.
struct ExitRequest {
  int status;
};

/// The last path component of the program's first argument; "pellix" without arguments.
const std::string& toolName();
void setToolName(std::string_view argv0);

/// Writes toolName + ": " + message to standard error and ends the command with status 1.
[[noreturn]] void fail(const std::string& message);
/// Fails with the error's description.
[[noreturn]] void fail(const CANCore::CANError& error);

/// One line on standard output (a line feed is added). A reader that has gone away (a closed
/// pipe) ends the command with status 1, quietly.
void printLine(std::string_view line);
/// One text plus a line feed on standard error, in one write.
void printError(std::string_view text);

/// A text from the broker, made safe for a terminal: every control character (C0 including tab
/// and line feed, DEL, C1) becomes "?".
std::string printable(std::string_view text);

}  // namespace PellixCLI
