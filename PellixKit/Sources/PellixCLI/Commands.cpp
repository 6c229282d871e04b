/*
 * Runs one command per process: run() prepares output and signals, gathers the arguments and calls
 * the command named by the first one. A command ends by returning its status or by throwing
 * ExitRequest through fail() or usage(), which run() catches once the command's local objects are
 * destroyed. The vbus and rbus commands use a control connection and pass each reply through
 * answered(), which separates a refusal from a broker that never replied. The dump and send
 * commands first look up a bus with discover() and then open a channel to it, while list combines
 * a monitor with a control connection.
 */
#include "PellixCLI/Commands.h"

#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "PellixCLI/Discovery.h"
#include "PellixCLI/FrameSyntax.h"
#include "PellixCLI/Output.h"
#include "PellixCLI/TransmitWatcher.h"
#include "PellixBroker/RemoteBusConfig.h"
#include "PellixClient/AnyCANMonitor.h"
#include "PellixClient/PellixControl.h"
#include "PellixClient/PellixProxyChannel.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixCLI {

using CANCore::CANDeviceInfo;
using PellixProtocol::RemoteBusSummary;

namespace {

// Upper bound for finding a bus in dump and send. A launch of the application counts against it,
// so a much shorter value would make a cold start look like a missing bus.
constexpr std::chrono::milliseconds discoveryTimeout{3000};
// How long list gathers announcements. It waits the full window unless the event stream ends,
// because no event here marks the list as complete.
constexpr std::chrono::milliseconds listWindow{600};
constexpr std::chrono::milliseconds listPoll{50};

// A decimal integer: an optional sign, then digits only; nothing when it does not fit 64 bits.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
  // The index stays on the first digit after an optional sign, so an empty text and a lone "+" or
  // "-" both reach the end-of-text test below and give nothing.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so the unsigned arithmetic cannot wrap. With magnitude
    // 1844674407370955161 a digit 5 gives exactly UINT64_MAX and passes, while a digit 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // The negative range reaches one further than the positive one. Magnitude 9223372036854775808
    // is INT64_MIN and is returned as that constant, because it has no positive int64 counterpart
    // that could be negated.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// vbus and rbus connect first, before the subcommand is looked at.
std::unique_ptr<PellixClient::PellixControl> connectControl() {
  auto control = std::make_unique<PellixClient::PellixControl>(clientSocketPath(), true);
  try {
    control->connect();
  } catch (const CANCore::CANException& error) {
    fail(error.error());
  }
  return control;
}

// The last error the broker sent that answered no request (a reply it could not send is
// replaced by one before the connection ends); read once the connection has ended.
class BrokerErrorRecord {
 public:
  explicit BrokerErrorRecord(PellixClient::PellixControl& control) : last_(std::make_shared<Last>()) {
    // The handler captures the shared state and not this object, so it stays valid when the record
    // is destroyed before the connection. The mutex covers a handler that runs on another thread
    // while last() reads. A later error replaces an earlier one.
    control.connection().setOnError([last = last_](const CANCore::CANError& error) {
      std::lock_guard lock(last->mutex);
      last->error = error;
    });
  }
  std::optional<CANCore::CANError> last() const {
    std::lock_guard lock(last_->mutex);
    return last_->error;
  }

 private:
  struct Last {
    std::mutex mutex;
    std::optional<CANCore::CANError> error;
  };
  std::shared_ptr<Last> last_;
};

// The broker went away before it answered: never reported as success. What it said before it
// went, when anything, is the failure.
template <class T>
T answered(std::optional<T> outcome, const BrokerErrorRecord* said = nullptr) {
  // The outer optional tells only whether a reply came. A reply of false or an empty list is still
  // an answer and is returned, so the caller can print its own message for it.
  if (!outcome) {
    if (said)
      if (auto error = said->last()) fail(*error);
    // fail() does not return, so the dereference below is reached only with a value.
    fail(CANCore::CANError::disconnected());
  }
  return std::move(*outcome);
}

}  // namespace

std::string usageText() {
  return moduleFormat(
      "usage: pellixctl <command>\n"
      "  serve                     run the broker (foreground)\n"
      "  list                      list devices and virtual buses\n"
      "  dump [bus]                print frames from a bus (default: first available)\n"
      "  send <bus> <id#data>      transmit one frame, e.g. send vcan0 123#DEADBEEF\n"
      "  vbus ls                   list virtual buses\n"
      "  vbus add [name]           create a virtual bus (auto-named if omitted)\n"
      "  vbus rm <name>            remove a virtual bus\n"
      "  rbus ls                   list remote (cannelloni) buses\n"
      "  rbus add [name] <host>[:port] [--udp [--local-port N]]\n"
      "                            bridge a remote Linux box's CAN interface\n"
      "  rbus rm <name>            remove a remote bus\n"
      "\n"
      "A remote bus talks cannelloni to a Linux box (default port 20000), over TCP\n"
      "unless you ask for --udp. We dial out, so the host only needs:\n"
      "  linux$  cannelloni -I can0 -C s\n"
      "Over UDP the host must instead point back at this machine \u2014 it never learns a\n"
      "peer's address \u2014 and Pellix can then never tell you the peer is alive, only\n"
      "that its machine is off:\n"
      "  linux$  cannelloni -I can0 -R <this-host-ip> -r <local-port> -l <port>\n"
      "cannelloni has no authentication or encryption: use it on a trusted network, or\n"
      "forward a port over SSH and point rbus at 127.0.0.1.");
}

void usage() {
  printError(usageText());
  throw ExitRequest{2};
}

std::string clientSocketPath() {
  const auto location = PellixProtocol::PellixConstants::socketLocation();
  // The check runs before the path is handed out, so a command stops here before it connects. A
  // location without a private directory has nothing to check, and a directory that does not exist
  // yet passes.
  if (location.privateDirectory) {
    const auto error = PellixProtocol::checkPrivateDirectory(*location.privateDirectory, geteuid());
    if (error && error != std::errc::no_such_file_or_directory)
      fail(moduleFormat("socket directory %@ is not private", printable(*location.privateDirectory)));
  }
  return location.path;
}

// ---- list ---------------------------------------------------------------------------------

int list(const std::vector<std::string>&) {
  const std::string path = clientSocketPath();
  // Connected first, which starts the application and waits for its broker when none answers, so
  // that the collecting window below is spent on the broker's buses, not on its start.
  PellixClient::PellixControl control(path, true);
  // A failed control connection does not end the command: the buses are still collected through
  // the monitor, and only the health column is left out.
  bool connected = true;
  try {
    control.connect();
  } catch (const CANCore::CANException&) {
    connected = false;  // go on without health
  }

  std::vector<CANDeviceInfo> devices;
  {
    PellixClient::AnyCANMonitor monitor(path, true);
    monitor.start();
    const auto deadline = std::chrono::steady_clock::now() + listWindow;
    auto events = monitor.events();
    // Collect until the deadline, looking at the clock at least every 50 ms.
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      // Waits for the shorter of one poll step and the time left. With 20 ms to go it waits 20 ms
      // and not 50, so the window is not overrun by a poll.
      auto event = events->next(std::min(deadline, now + listPoll));
      if (!event) {
        // An empty result means either that the wait ran out or that the stream ended; only the
        // second is a reason to stop early.
        if (events->isFinished()) break;
        continue;
      }
      if (event->kind != CANCore::CANDeviceEvent::Kind::connected) continue;
      bool known = false;
      // The handle identifies a device, so a repeated announcement adds no second row, while two
      // devices with equal names both stay.
      for (const auto& device : devices) known = known || device.handle == event->device.handle;
      if (!known) devices.push_back(std::move(event->device));
    }
    monitor.stop();
  }

  // Health is keyed by bus name, which is how the rows below find it; try_emplace keeps the first
  // entry if a name comes twice.
  std::map<std::string, PellixProtocol::BusHealth> health;
  if (connected) {
    // No answer only drops the summaries.
    if (auto entries = control.listBusHealthOutcome())
      for (auto& entry : *entries) health.try_emplace(entry.name, entry.health);
    control.close();
  }

  if (devices.empty()) {
    printLine(moduleString("(no devices or virtual buses)"));
  } else {
    for (const auto& device : devices) {
      std::string line = printable(device.name);
      line += '\t';
      line += printable(device.model);
      // The summary column appears only when the broker sent health for this name and that health
      // has a summary, so a row has either two or three tab-separated fields.
      if (auto it = health.find(device.name); it != health.end() && it->second.summary) {
        line += '\t';
        line += printable(*it->second.summary);
      }
      printLine(line);
    }
  }
  // These notes go to standard error, so a script reading standard output gets only the device
  // rows.
  for (const auto& message : undrivableDeviceMessages()) printError("  \u26A0\uFE0E " + printable(message));
  return 0;
}

// ---- vbus and rbus ------------------------------------------------------------------------

int vbus(const std::vector<std::string>& args) {
  auto control = connectControl();
  // args[0] is the command word itself, so the subcommand is element 1; "vbus" alone behaves like
  // "vbus ls".
  const std::string sub = args.size() > 1 ? args[1] : "ls";
  if (sub == "ls") {
    const auto names = answered(control->listVirtualBusesOutcome());
    if (names.empty()) printLine(moduleString("(no virtual buses)"));
    for (const auto& name : names) printLine(printable(name));
  } else if (sub == "add") {
    // An empty name asks for an automatic one. The reply is only a yes or no, so the chosen name
    // is not known here and "(auto)" is shown in its place.
    const std::string name = args.size() > 2 ? args[2] : "";
    const bool added = answered(control->addVirtualBusOutcome(name));
    const std::string shown = name.empty() ? moduleString("(auto)") : printable(name);
    printLine(added ? moduleFormat("added %@", shown) : moduleString("add failed (name taken?)"));
  } else if (sub == "rm") {
    if (args.size() < 3) usage();
    const bool removed = answered(control->removeVirtualBusOutcome(args[2]));
    printLine(removed ? moduleFormat("removed %@", printable(args[2])) : moduleString("remove failed (not found?)"));
  } else {
    usage();
  }
  control->close();
  return 0;
}

// Works in two passes: the first finds where the value of --local-port stands, the second collects
// the name and host while skipping that value. For "rbus add lab box:20001 --udp --local-port
// 5000" the value index is 6, the positionals are "lab" and "box:20001", and the result is name
// lab, host box, port 20001, UDP, local port 5000.
std::optional<RemoteBusSummary> parseRemoteBusArguments(const std::vector<std::string>& args) {
  // args.size() stands for "no value": no element has that index, and the bounds test before the
  // local port is read fails for it. A --local-port that is the last word gives the same index and
  // so leaves the default.
  std::size_t localPortValueIndex = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--local-port") {
      localPortValueIndex = i + 1;
      break;
    }
  }
  std::vector<std::string> positionals;
  bool udp = false;
  // Starts behind "rbus add". A word that begins with "--" never becomes a name or host.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      if (args[i] == "--udp") udp = true;
    } else if (i != localPortValueIndex) {
      positionals.push_back(args[i]);
    }
  }
  if (positionals.empty()) return std::nullopt;
  RemoteBusSummary bus;
  std::string hostText;
  // A single operand is the host, and the name stays empty, which asks for an automatic one; with
  // two operands the name comes first.
  if (positionals.size() == 1) {
    hostText = positionals[0];
  } else {
    bus.name = positionals[0];
    hostText = positionals[1];
  }
  bus.transport = udp ? RemoteBusSummary::Transport::udp : RemoteBusSummary::Transport::tcp;
  bus.localPort = RemoteBusSummary::defaultPort;
  if (localPortValueIndex < args.size())
    if (auto value = parseDecimal(args[localPortValueIndex])) bus.localPort = *value;
  bus.host = hostText;
  bus.port = RemoteBusSummary::defaultPort;
  // Splits at the last colon, and only when a decimal number follows it; otherwise the whole text
  // stays the host with the default port. The number's range is not checked here: 70000 is stored
  // as it is, and rbus() checks the result before sending it.
  if (const auto colon = hostText.rfind(':'); colon != std::string::npos)
    if (auto port = parseDecimal(hostText.substr(colon + 1))) {
      bus.port = *port;
      bus.host = hostText.substr(0, colon);
    }
  return bus;
}

int rbus(const std::vector<std::string>& args) {
  auto control = connectControl();
  const std::string sub = args.size() > 1 ? args[1] : "ls";
  if (sub == "ls") {
    // Installed before the first request, so that an error the broker sends while either reply is
    // awaited is already recorded when answered() asks for it.
    const BrokerErrorRecord said(*control);
    const auto buses = answered(control->listRemoteBusesOutcome(), &said);
    if (buses.empty()) printLine(moduleString("(no remote buses)"));
    std::map<std::string, PellixProtocol::BusStatus> status;
    // The second reply is awaited before any bus row is printed, so a broker that leaves between
    // the two requests gives a failure and not a partial table.
    for (auto& row : answered(control->listBusStatusOutcome(), &said)) status.try_emplace(row.name, row);
    for (const auto& bus : buses) {
      std::string line = printable(bus.name);
      line += '\t';
      line += printable(bus.host);
      line += ':';
      line += std::to_string(bus.port);
      line += '\t';
      line += bus.transport == RemoteBusSummary::Transport::tcp ? "tcp" : "udp";
      // Status is joined by name; a bus without a status entry is still listed, just without the
      // extra columns.
      if (auto it = status.find(bus.name); it != status.end()) {
        if (it->second.unreachable) {
          line += '\t';
          line += printable(*it->second.unreachable);
        }
        if (const auto& loss = it->second.lastLinkLoss) {
          line += '\t';
          line += moduleFormat("last dropped %@ (%lld in total): %@", loss->lastAtText(), loss->count,
                            printable(loss->lastReason));
        }
      }
      printLine(line);
    }
  } else if (sub == "add") {
    auto bus = parseRemoteBusArguments(args);
    // Only a missing host ends in the usage text; values that parse but are not acceptable get a
    // specific message from the check below.
    if (!bus) usage();
    // The broker refuses these too; saying so here spares the round trip and names the port,
    // and a text the wire cannot carry could not even be sent.
    if (auto problem = PellixBroker::remoteBusProblem(PellixBroker::RemoteBusConfig(*bus))) fail(*problem);
    const bool added = answered(control->addRemoteBusOutcome(*bus));
    const std::string shown = bus->name.empty() ? moduleString("(auto)") : printable(bus->name);
    printLine(added ? moduleFormat("added %@ \u2192 %@:%lld", shown, printable(bus->host), bus->port)
                    : moduleString("add failed (name taken?)"));
  } else if (sub == "rm") {
    if (args.size() < 3) usage();
    const bool removed = answered(control->removeRemoteBusOutcome(args[2]));
    printLine(removed ? moduleFormat("removed %@", printable(args[2])) : moduleString("remove failed (not found?)"));
  } else {
    usage();
  }
  control->close();
  return 0;
}

// ---- dump and send ------------------------------------------------------------------------

int dump(const std::vector<std::string>& args) {
  const std::string path = clientSocketPath();
  const std::optional<std::string> wanted = args.size() > 1 ? std::optional(args[1]) : std::nullopt;
  // Without a name the first announced bus is taken. The lambda may capture by reference because
  // discover() calls it only before it returns.
  auto device = discover(
      path, [&](const CANDeviceInfo& info) { return !wanted || info.name == *wanted; }, discoveryTimeout);
  if (!device) {
    if (wanted) fail(moduleFormat("bus '%@' not found", printable(*wanted)));
    fail(moduleString("no bus available"));
  }
  auto channel = PellixClient::openChannel(*device, path, true, false);
  try {
    channel->start();
  } catch (const CANCore::CANException& error) {
    fail(error.error());
  }
  const std::string name = printable(device->name);
  // The banner goes to standard error, so redirected output holds only frames and status lines.
  printError(moduleFormat("dumping %@ \u2014 ^C to stop", name));
  auto events = channel->events();
  // There is no deadline here: the loop runs until the event stream ends or printLine() throws
  // because its output is gone.
  while (auto event = events->next()) {
    if (const auto* frame = std::get_if<CANCore::CANFrame>(&*event))
      printLine("[" + name + "] " + frame->description());
    else {
      auto status = std::get<CANCore::CANStatusEvent>(std::move(*event));
      // Cleaned before formatting and not after, because describe() puts its own line feed in
      // front of the notice and printable() would turn that into "?".
      if (status.notice) status.notice = printable(*status.notice);
      printLine("[" + name + "] " + describe(status));
    }
  }
  return 0;
}

int send(const std::vector<std::string>& args) {
  if (args.size() < 3) usage();
  // The frame is parsed before any connection is made, so a mistyped one fails at once without
  // starting a search for the bus.
  const auto frame = parseFrame(args[2]);
  if (!frame) fail(moduleFormat("bad frame '%@'", printable(args[2])));
  const std::string path = clientSocketPath();
  auto device = discover(
      path, [&](const CANDeviceInfo& info) { return info.name == args[1]; }, discoveryTimeout);
  if (!device) fail(moduleFormat("bus '%@' not found", printable(args[1])));

  auto watcher = TransmitWatcher::make();
  auto channel = PellixClient::openChannel(*device, path, true, true);
  // The watcher is attached before start(), so that nothing the channel reports from its start on
  // can slip past it.
  watcher->watch(*channel);
  try {
    channel->start();
    channel->send(*frame);
  } catch (const CANCore::CANException& error) {
    fail(error.error());
  }
  // Settling needs the channel still open, so it comes before close(); the verdicts are read only
  // after both.
  watcher->settle(*frame, *channel);
  channel->close();
  // A refusal is reported ahead of a lost connection because it is the more specific reason. The
  // success line is printed only when the watcher reports neither.
  if (auto refusal = watcher->refusal()) fail(*refusal);
  if (watcher->connectionLost()) fail(CANCore::CANError::disconnected());
  printLine(moduleFormat("sent %@ on %@", frame->description(), printable(args[1])));
  return 0;
}

// ---- dispatch -----------------------------------------------------------------------------

int run(int argc, char** argv) {
  // This affects text written through stdio; printLine() writes to the descriptor directly and has
  // no buffer to flush.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // A reader that goes away (`pellixctl dump | head -1`) is noticed as a failed write, which
  // ends the command; the socket writes use MSG_NOSIGNAL anyway.
  signal(SIGPIPE, SIG_IGN);
  // argc can be 0 and argv[0] null, so both are tested. The name is set before any command runs
  // because fail() puts it in front of its messages.
  setToolName(argc > 0 && argv[0] ? argv[0] : "pellix");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Only ExitRequest is turned into a status here. Throwing instead of calling exit() unwinds the
  // command first, so its channels, monitors and control connections are destroyed before the
  // process ends.
  try {
    if (args.empty()) usage();
    const std::string& command = args[0];
    if (command == "serve") return serve();
    if (command == "list") return list(args);
    if (command == "dump") return dump(args);
    if (command == "send") return send(args);
    if (command == "vbus") return vbus(args);
    if (command == "rbus") return rbus(args);
    // An unknown command ends here. usage() throws and stands inside the try, so the handler below
    // supplies status 2 and the function never runs off its end.
    usage();
  } catch (const ExitRequest& exit) {
    return exit.status;
  }
}

}  // namespace PellixCLI
