// The real pellixctl against a real `pellixctl serve` on a temporary socket: standard output,
// standard error and exit status compared byte for byte.

#include <gtest/gtest.h>

#include <filesystem>

#include "CLITestSupport.h"
#include "FakeBroker.h"
#include "TestSupport/ToolProcess.h"

using namespace std::chrono_literals;
using PellixTesting::Environment;
using PellixTesting::TempDir;
using PellixTesting::ToolProcess;
using PellixTesting::ToolResult;

namespace {

using CLITesting::tool;
using CLITesting::failure;

// Compared byte for byte with what the tool prints, spaces and final newline included, so any
// change to the tool's help has to be repeated here.
const std::string usageText =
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
    "forward a port over SSH and point rbus at 127.0.0.1.\n";

// Wrong usage has its own exit status 2, which sets it apart from a command that failed with
// status 1. The text goes to standard error, so a script reading the output gets nothing.
ToolResult usage() { return {"", usageText, 2}; }
ToolResult ok(std::string out) { return {std::move(out), "", 0}; }

// A private world for one test: socket, runtime and data directories in a temporary folder, so
// nothing outside it is touched and no application is ever launched.
class World {
 public:
  // Creates the folders before any process is started, so that the tool finds the directories its
  // environment names.
  World() {
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "home");
  }
  // Both data variables lead to the same empty folder. Setting the second as well keeps the
  // system-wide application directories out of the search for a desktop entry.
  Environment env() const {
    return {{"PELLIX_SOCKET", socket()},
            {"XDG_RUNTIME_DIR", dir_ / "runtime"},
            {"XDG_DATA_HOME", dir_ / "data"},
            {"XDG_DATA_DIRS", dir_ / "data"},
            {"HOME", dir_ / "home"}};
  }
  std::string socket() const { return dir_ / "pellix.sock"; }
  ToolResult run(const std::vector<std::string>& args) const { return PellixTesting::runTool(tool, args, env()); }

 protected:
  TempDir dir_;
};

// The broker, served by `pellixctl serve` for the whole suite.
class Golden : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests share this broker and its buses, so
  // each has to leave vcan0 as the only virtual bus and no remote bus behind; the exact listings
  // elsewhere depend on it.
  static void SetUpTestSuite() {
    world_ = new World();
    serve_ = new ToolProcess(tool, {"serve"}, world_->env());
    // The broker announces its socket on standard error. Waiting for that line keeps the first
    // test from connecting too early.
    ASSERT_TRUE(serve_->waitForErr("\n")) << serve_->err();
    ASSERT_EQ(serve_->err(), "pellix broker listening at " + world_->socket() + "\n");
  }
  static void TearDownTestSuite() {
    serve_->kill(SIGTERM);
    // The broker must have ended before the exit status and the removed socket file can be
    // checked, and before the world deletes the folder the socket was in.
    const auto status = serve_->wait(30s);
    EXPECT_EQ(status, 0) << "serve did not end cleanly on SIGTERM";
    EXPECT_FALSE(std::filesystem::exists(world_->socket()));
    delete serve_;
    delete world_;
  }
  static ToolResult run(const std::vector<std::string>& args) { return world_->run(args); }
  static Environment env() { return world_->env(); }

  static World* world_;
  static ToolProcess* serve_;
};
World* Golden::world_ = nullptr;
ToolProcess* Golden::serve_ = nullptr;

}  // namespace

TEST(GoldenUsage, WithoutABroker) {
  World world;
  EXPECT_EQ(world.run({}), usage());
  EXPECT_EQ(world.run({"bogus"}), usage());
  // Command names are case-sensitive.
  EXPECT_EQ(world.run({"Serve"}), usage());
  EXPECT_EQ(world.run({"send", "vcan0"}), usage());
  // The frame is parsed before any connection is made, so a bad frame is reported even with no
  // broker. A missing argument is noticed earlier still and gives the usage text.
  EXPECT_EQ(world.run({"send", "vcan0", "123#ABC"}), failure("bad frame '123#ABC'"));
}

TEST(GoldenUsage, ToolNameIsTheLastComponentOfArgv0) {
  World world;
  // The last argument replaces argv[0] while the same program runs, so the prefix of the message
  // follows the name it was called by and not the file's path.
  ToolProcess process(tool, {"send", "vcan0", "nonsense#"}, world.env(), "/some/where/my-pellix");
  EXPECT_EQ(process.wait(30s), 1);
  EXPECT_EQ(process.err(), "my-pellix: bad frame 'nonsense#'\n");
}

TEST(GoldenUsage, NoBrokerAnswering) {
  World world;  // nothing listens; as root nothing is launched, otherwise no desktop entry exists
  // The launcher does nothing for root, so connecting fails with the plain "not found". Other
  // users get as far as searching for an application and learn that it is not installed. The other
  // commands give the same output in both cases.
  const bool root = geteuid() == 0;
  EXPECT_EQ(world.run({"list"}), ok("(no devices or virtual buses)\n"));
  EXPECT_EQ(world.run({"vbus"}), failure(root ? "No CAN device found."
                                              : "Not supported: Pellix is not installed — install it to share the CAN bus."));
  EXPECT_EQ(world.run({"dump"}), failure("no bus available"));
  EXPECT_EQ(world.run({"send", "vcan0", "123#00"}), failure("bus 'vcan0' not found"));
}

TEST(GoldenServe, SecondServeOnALiveSocketFails) {
  World world;
  ToolProcess first(tool, {"serve"}, world.env());
  ASSERT_TRUE(first.waitForErr("\n"));
  // The first broker is known to be listening, so the second finds a socket that answers and has
  // to give up without taking it over.
  const auto second = world.run({"serve"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err.rfind("pellixctl: could not start server: ", 0), 0u) << second.err;
  first.kill(SIGINT);
  // Ctrl-C is an ordinary way to stop the broker and gives status 0, unlike dump, which ends with
  // 130.
  EXPECT_EQ(first.wait(30s), 0);
}

TEST_F(Golden, UsageCasesThatConnectFirst) {
  EXPECT_EQ(run({"vbus", "bogus"}), usage());
  EXPECT_EQ(run({"vbus", "rm"}), usage());
  EXPECT_EQ(run({"rbus", "bogus"}), usage());
  EXPECT_EQ(run({"rbus", "rm"}), usage());
  EXPECT_EQ(run({"rbus", "add"}), usage());
  // Once the options and the value 5 are taken out, no host is left, so this counts as a missing
  // argument.
  EXPECT_EQ(run({"rbus", "add", "--udp", "--local-port", "5"}), usage());
}

TEST_F(Golden, VirtualBusLifecycleAndList) {
  EXPECT_EQ(run({"vbus"}), ok("vcan0\n"));
  EXPECT_EQ(run({"vbus", "ls"}), ok("vcan0\n"));
  EXPECT_EQ(run({"list"}), ok("vcan0\tVirtual Bus\n"));
  EXPECT_EQ(run({"vbus", "add", "bench7"}), ok("added bench7\n"));
  // A refusal by the broker is printed on standard output with status 0. A script has to read the
  // text to notice it, because the exit status looks like success.
  EXPECT_EQ(run({"vbus", "add", "bench7"}), ok("add failed (name taken?)\n"));
  // The listing is ordered by name and not by creation: bench7 comes first although vcan0 is
  // older.
  EXPECT_EQ(run({"vbus", "ls"}), ok("bench7\nvcan0\n"));
  EXPECT_EQ(run({"list"}), ok("bench7\tVirtual Bus\nvcan0\tVirtual Bus\n"));
  EXPECT_EQ(run({"vbus", "rm", "bench7"}), ok("removed bench7\n"));
  EXPECT_EQ(run({"vbus", "rm", "bench7"}), ok("remove failed (not found?)\n"));
  EXPECT_EQ(run({"vbus", "ls"}), ok("vcan0\n"));
  const auto added = run({"vbus", "add"});
  EXPECT_EQ(added, ok("added (auto)\n"));
  const auto names = run({"vbus", "ls"});
  ASSERT_EQ(names.status, 0);
  ASSERT_NE(names.out, "vcan0\n");
  // Remove whatever the broker named it.
  std::string autoName = names.out.substr(0, names.out.find('\n'));
  // "vcan0" and its newline take six characters, so the second line starts at index 6. For
  // "vcan0\nvcan1\n" the next newline is at 11, and 11 - 6 = 5 characters give "vcan1". The other
  // order, with the new name first, is handled by the line above.
  if (autoName == "vcan0") autoName = names.out.substr(6, names.out.find('\n', 6) - 6);
  EXPECT_EQ(run({"vbus", "rm", autoName}), ok("removed " + autoName + "\n"));
  EXPECT_EQ(run({"vbus"}), ok("vcan0\n"));
}

TEST_F(Golden, RemoteBusCommands) {
  EXPECT_EQ(run({"rbus"}), ok("(no remote buses)\n"));
  // Local port 0 is allowed, while a remote port of 0 is refused further down.
  EXPECT_EQ(run({"rbus", "add", "lab", "127.0.0.1:1", "--udp", "--local-port", "0"}),
            ok("added lab \u2192 127.0.0.1:1\n"));
  EXPECT_EQ(run({"rbus", "add", "lab", "127.0.0.1:2"}), ok("add failed (name taken?)\n"));
  const auto listed = run({"rbus", "ls"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err, "");
  // Only the start of the row is compared, because the columns after the transport describe the
  // state of the link, which can change at any moment.
  EXPECT_EQ(listed.out.rfind("lab\t127.0.0.1:1\tudp", 0), 0u) << listed.out;
  // Ports outside their ranges are refused before anything is sent.
  EXPECT_EQ(run({"rbus", "add", "x", "127.0.0.1:0"}), failure("port 0 is out of range (1-65535)"));
  // 65535 is the highest port, so 65536 is the first value beyond it. The argument parser lets
  // such numbers through, and the command checks the range afterwards.
  EXPECT_EQ(run({"rbus", "add", "x", "127.0.0.1:65536"}), failure("port 65536 is out of range (1-65535)"));
  EXPECT_EQ(run({"rbus", "add", "x", "h", "--local-port", "70000"}),
            failure("local port 70000 is out of range (0-65535)"));
  EXPECT_EQ(run({"rbus", "rm", "lab"}), ok("removed lab\n"));
  EXPECT_EQ(run({"rbus", "rm", "lab"}), ok("remove failed (not found?)\n"));
  EXPECT_EQ(run({"rbus", "ls"}), ok("(no remote buses)\n"));
}

TEST_F(Golden, SendAndDumpOnVcan0) {
  ToolProcess dump(tool, {"dump", "vcan0"}, env());
  // A dump shows only frames that arrive after it has joined the bus. Its line on standard error
  // tells that it is ready, so the sends must wait for it.
  ASSERT_TRUE(dump.waitForErr("\n")) << dump.err();
  EXPECT_EQ(dump.err(), "dumping vcan0 \u2014 ^C to stop\n");

  struct Case {
    const char* text;
    const char* description;
  };
  // The suffix s marks a standard identifier and x an extended one, and the number in brackets
  // counts the data bytes. The last row sends ten bytes and shows eight. With no data the line
  // still ends in a space after [0].
  const Case cases[] = {
      {"123#DEADBEEF", "123s [4] DE AD BE EF"},
      {"123#R", "123s [RTR]"},
      {"x1ABCDEF0#0102", "1ABCDEF0x [2] 01 02"},
      {"7FF#", "7FFs [0] "},
      {"123#0102030405060708090A", "123s [8] 01 02 03 04 05 06 07 08"},
  };
  std::string expectedDump;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run({"send", "vcan0", c.text}), ok(std::string("sent ") + c.description + " on vcan0\n"));
    expectedDump += std::string("[vcan0] ") + c.description + "\n";
    // Waiting after each send keeps the frames in order, and the text collected so far must match
    // from the beginning.
    EXPECT_TRUE(dump.waitForOut(expectedDump)) << dump.out();
  }
  EXPECT_EQ(dump.out(), expectedDump);
  dump.kill(SIGINT);
  // Reports the end by a signal the way a shell does: SIGINT is 2, so 128 + 2 = 130.
  EXPECT_EQ(dump.wait(30s), 128 + SIGINT);
}

TEST_F(Golden, DumpWritesEachLineWithOneWrite) {
  // Standard output is a packet socket here: every write of the tool is one packet, so a line
  // split over two writes (or two lines in one) shows.
  ToolProcess dump(tool, {"dump", "vcan0"}, env(), "pellixctl", ToolProcess::Stdout::packets);
  ASSERT_TRUE(dump.waitForErr("\n")) << dump.err();
  std::vector<std::string> lines;
  std::string shown;
  for (const auto& [text, description] : {std::pair{"123#DEADBEEF", "123s [4] DE AD BE EF"},
                                          std::pair{"123#R", "123s [RTR]"}, std::pair{"7FF#", "7FFs [0] "}}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(run({"send", "vcan0", text}).status, 0);
    lines.push_back(std::string("[vcan0] ") + description + "\n");
    shown += lines.back();
    // The next frame is sent only after this line has arrived, so two lines in one packet cannot
    // be blamed on frames that came close together.
    ASSERT_TRUE(dump.waitForOut(shown)) << dump.out();
  }
  // Compares the separate writes and not the joined text, which would look the same if a line had
  // been split.
  EXPECT_EQ(dump.outWrites(), lines);
  dump.kill(SIGINT);
  EXPECT_EQ(dump.wait(30s), 128 + SIGINT);
}

TEST_F(Golden, DumpWithoutANamePicksTheFirstBusAndEndsWhenItsBusIsRemoved) {
  ASSERT_EQ(run({"vbus", "add", "gone1"}), ok("added gone1\n"));
  ToolProcess dump(tool, {"dump", "gone1"}, env());
  ASSERT_TRUE(dump.waitForErr("\n")) << dump.err();
  EXPECT_EQ(run({"send", "gone1", "001#01"}), ok("sent 001s [1] 01 on gone1\n"));
  ASSERT_TRUE(dump.waitForOut("[gone1] 001s [1] 01\n"));
  EXPECT_EQ(run({"vbus", "rm", "gone1"}), ok("removed gone1\n"));
  // Losing its bus is a normal end for a dump: status 0 and no message beyond the opening line.
  EXPECT_EQ(dump.wait(30s), 0);
  EXPECT_EQ(dump.out(), "[gone1] 001s [1] 01\n");
  EXPECT_EQ(dump.err(), "dumping gone1 \u2014 ^C to stop\n");

  // With gone1 removed, vcan0 is the only bus left, so the choice is predictable. This dump has to
  // start after the removal for that reason.
  ToolProcess anyBus(tool, {"dump"}, env());
  ASSERT_TRUE(anyBus.waitForErr("\n"));
  EXPECT_EQ(anyBus.err(), "dumping vcan0 \u2014 ^C to stop\n");
  anyBus.kill(SIGTERM);
  anyBus.wait(30s);
}

// The two kinds of failure are told apart by their text: a frame that parses leads on to the
// search for the bus, while a bad frame is reported for a bus that does exist.
TEST_F(Golden, UnknownBusesAndBadFrames) {
  EXPECT_EQ(run({"send", "nope", "123#00"}), failure("bus 'nope' not found"));
  EXPECT_EQ(run({"dump", "nope"}), failure("bus 'nope' not found"));
  EXPECT_EQ(run({"send", "vcan0", "20000000#"}), failure("bad frame '20000000#'"));
  EXPECT_EQ(run({"send", "vcan0", "123#G0"}), failure("bad frame '123#G0'"));
  EXPECT_EQ(run({"send", "vcan0"}), usage());
}

TEST_F(Golden, DumpIntoAPipeThatClosesEnds) {
  // `pellixctl dump vcan0 | head -1`: once head has gone, the next line ends the dump.
  const std::string script = "'" + tool + "' dump vcan0 | head -1";
  ToolProcess pipeline("/bin/sh", {"-c", script}, env(), "sh");
  // Only standard output goes into the pipe, so the dump's opening line still arrives here and
  // shows that it has joined the bus.
  ASSERT_TRUE(pipeline.waitForErr("\n"));
  bool ended = false;
  // A writer learns that the reader has gone only when it writes again, so frames are sent until
  // the pipeline ends. The limit of 200 keeps a dump that ignores the closed pipe from looping
  // forever.
  for (int i = 0; i < 200 && !ended; ++i) {
    run({"send", "vcan0", "321#01"});
    ended = pipeline.exited();
  }
  // The shell reports the status of the last command in a pipeline. The 0 is therefore that of
  // head, and the test checks that the dump ends, not with which status.
  EXPECT_EQ(pipeline.wait(30s), 0);
  EXPECT_EQ(pipeline.out(), "[vcan0] 321s [1] 01\n");
}
