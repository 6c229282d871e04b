#pragma once
// pellixctl's command dispatch and commands.

#include <optional>
#include <string>
#include <vector>

#include "PellixProtocol/Payloads.h"

namespace PellixCLI {

/// The whole program: dispatches `argv` and returns the exit status (0 done, 1 failure, 2 usage).
int run(int argc, char** argv);

/// The usage text (without the final line feed).
std::string usageText();
/// Writes the usage text to standard error and ends the command with status 2.
[[noreturn]] void usage();

/// The operands of `rbus add` (args from element 2 on, flags included) as a remote bus; nothing
/// when no host is given (usage). `args` is the whole argument list (the "--local-port" search
/// runs over all of it).
std::optional<PellixProtocol::RemoteBusSummary> parseRemoteBusArguments(const std::vector<std::string>& args);

/// The commands; each returns the exit status or ends through fail()/usage().
int serve();
int list(const std::vector<std::string>& args);
int dump(const std::vector<std::string>& args);
int send(const std::vector<std::string>& args);
int vbus(const std::vector<std::string>& args);
int rbus(const std::vector<std::string>& args);

/// The broker's socket path for the client commands. Fails when the path's private directory
/// exists but is not private (someone else's, a link, group/other bits).
std::string clientSocketPath();

/// The explanations of attached USB devices that nothing can drive (for `list`).
std::vector<std::string> undrivableDeviceMessages();

}  // namespace PellixCLI
