// Every allocation the broker makes for one client's whole life may fail: for each N, a fresh
// broker in a child process, set up as the broker's programs set up theirs, has its Nth
// allocation fail while a client says hello, opens a bus, sends frames, floods requests and
// leaves, and a second client arrives meanwhile. The allocation fails as when memory runs out:
// the process's new-handler is called, and the allocation is tried again if it returns. The child
// must never end by a signal, must have absorbed the failure with its memory reserve, and must
// serve a healthy client afterwards. N goes up until the client's life no longer reaches it.
//
// Runs with the reserve left out of the set-up fail allocations of a client connection's reader,
// whose own handling of std::bad_alloc must then drop that client and keep the broker serving.

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Concurrency/MemoryReserve.h"
#include "FailingAllocation.h"
#include "PellixBroker/ProcessSetUp.h"
#include "PellixProtocol/Framing.h"
#include "ServerHarness.h"

namespace PellixBroker::ServerTesting {
namespace {

using Clock = std::chrono::steady_clock;

// How long a doomed client waits for an answer that a failure may have cut off.
constexpr auto kDoomedWait = std::chrono::milliseconds(1500);

bool writeByte(int fd, char byte) { return ::write(fd, &byte, 1) == 1; }

// A byte from `fd`, or nullopt when none came within `timeout` (or the other end closed).
std::optional<char> readByte(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char byte = 0;
  if (::read(fd, &byte, 1) != 1) return std::nullopt;
  return byte;
}

/// Whether the child holds the memory reserve, as the broker's programs do.
enum class Reserve { held, leftOut };

// The child: a broker served on `path`, armed to fail its Nth allocation from the moment it says
// it is ready until it is told to end. Reports whether the failure was reached ('n' if not; 'y'
// if the reserve absorbed it, 'u' if not), then exits 0.
[[noreturn]] void serveInChild(Reserve reserve, std::uint64_t n, int commands, int reports) {
  if (reserve == Reserve::held)
    PellixBroker::setUpBrokerProcess();
  else
    (void)::mallopt(M_ARENA_MAX, PellixBroker::brokerMallocArenas);
  std::optional<ServerHarness> harness;
  try {
    harness.emplace();
  } catch (...) {
    ::_exit(3);
  }
  (void)writeByte(reports, 'p');  // the socket's path follows
  const std::string path = harness->path();
  (void)::write(reports, path.c_str(), path.size() + 1);
  if (reserve == Reserve::held)
    FailingAllocation::failNth(n);
  else
    FailingAllocation::failNthOnThreads(n, "pellix.conn.rd");
  (void)writeByte(reports, 'r');
  char command = 0;
  while (::read(commands, &command, 1) < 0 && errno == EINTR) {
  }
  const bool reached = FailingAllocation::failed();
  FailingAllocation::failNth(0);
  harness->shutDown();
  const bool absorbed = Concurrency::MemoryReserve::timesGivenUp() > 0;
  (void)writeByte(reports, !reached ? 'n' : absorbed ? 'y' : 'u');
  ::_exit(0);
}

// One client's whole life; whatever the broker no longer answers is skipped.
void doomedClientLife(const std::string& path) {
  RawClient first(path);
  first.hello(0x0208, "doomed");
  if (!first.readCase<PellixMessage::HelloAck>(kDoomedWait)) return;
  first.send(PellixMessage::OpenChannel{vcan0, true});
  if (!first.readCase<PellixMessage::BusMode>(kDoomedWait)) return;
  first.send(PellixMessage::Start{});
  if (!first.readCase<PellixMessage::Ok>(kDoomedWait)) return;
  {
    // A second client arrives, is served, and leaves, during the first's life.
    RawClient second(path);
    second.hello(0x0208, "second");
    if (second.readCase<PellixMessage::HelloAck>(kDoomedWait)) {
      second.send(PellixMessage::ListBusStatus{});
      (void)second.readCase<PellixMessage::BusStatusList>(kDoomedWait);
    }
  }
  for (std::uint32_t id = 0x100; id < 0x104; ++id) {
    first.send(PellixMessage::Send{frame(id), {}});
    if (!first.readCase<PellixMessage::Event>(kDoomedWait)) return;
  }
  // A flood of requests sent without reading, then their answers.
  constexpr int kFlood = 16;
  std::vector<std::uint8_t> flood;
  for (int i = 0; i < kFlood; ++i) PellixProtocol::PellixFraming::appendFrame(PellixMessage::ListBusStatus{}, flood);
  if (!first.sendRaw(flood)) return;
  for (int i = 0; i < kFlood; ++i) {
    if (!first.readCase<PellixMessage::BusStatusList>(kDoomedWait)) return;
  }
  // Close has no answer: the request after it shows that it was handled.
  first.send(PellixMessage::Close{});
  first.send(PellixMessage::ListBusStatus{});
  (void)first.readCase<PellixMessage::BusStatusList>(kDoomedWait);
}

// A client the broker must serve in full; empty when it was, else what went wrong.
std::string healthyClientProblem(const std::string& path) {
  RawClient healthy(path);
  healthy.hello(0x0208, "healthy");
  if (!healthy.readCase<PellixMessage::HelloAck>()) return "no helloAck";
  if (!ServerHarness::openAndStart(healthy, vcan0, true)) return "could not open and start vcan0";
  healthy.send(PellixMessage::Send{frame(0x7A0), {}});
  if (!healthy.readCase<PellixMessage::Event>()) return "its frame did not come back";
  healthy.send(PellixMessage::ListBusStatus{});
  if (!healthy.readCase<PellixMessage::BusStatusList>()) return "no busStatusList";
  return {};
}

struct Outcome {
  bool reached = false;  // the Nth allocation came within the client's life
  std::string problem;   // empty when the child passed
  std::string folder;    // the child's temporary folder, which must be gone once it ended
};

Outcome runWithNthAllocationFailing(Reserve reserve, std::uint64_t n) {
  int commands[2];
  int reports[2];
  if (::pipe(commands) != 0 || ::pipe(reports) != 0) return {false, "no pipes", ""};
  // This process has no other thread: the child starts from a clean state.
  const pid_t pid = ::fork();
  if (pid < 0) return {false, "fork failed", ""};
  if (pid == 0) {
    ::close(commands[1]);
    ::close(reports[0]);
    serveInChild(reserve, n, commands[0], reports[1]);
  }
  ::close(commands[0]);
  ::close(reports[1]);
  Outcome run;
  std::string path;
  if (readByte(reports[0], std::chrono::seconds(30)) == 'p') {
    while (auto byte = readByte(reports[0], std::chrono::seconds(5))) {
      if (*byte == '\0') break;
      path += *byte;
    }
  }
  if (path.empty() || readByte(reports[0], std::chrono::seconds(30)) != 'r') {
    run.problem = "the child did not start serving";
  } else {
    try {
      doomedClientLife(path);
    } catch (const std::exception&) {
      // refused or cut off: what a failure may do to this client
    }
    try {
      run.problem = healthyClientProblem(path);
    } catch (const std::exception& error) {
      run.problem = error.what();
    }
  }
  (void)writeByte(commands[1], 'e');
  const auto reported = readByte(reports[0], std::chrono::seconds(15));
  run.reached = reported != 'n';
  if (!reported && run.problem.empty()) run.problem = "the child did not end";
  if (reported == 'u' && reserve == Reserve::held)
    run.problem += (run.problem.empty() ? "" : "; ") + std::string("the reserve was not given up");
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    if (!reported) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFSIGNALED(status)) {
    run.problem += (run.problem.empty() ? "" : "; ") + std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.problem += (run.problem.empty() ? "" : "; ") + std::string("exit status ") + std::to_string(WEXITSTATUS(status));
  }
  ::close(commands[1]);
  ::close(reports[0]);
  // The child leaves with _exit, past the destructor of its temporary folder: the folder of its
  // socket is removed here (only a test folder, whatever the pipe said).
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.parent_path() == "/tmp" && folder.filename().string().starts_with("pellix-test-")) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    run.folder = folder.string();
  }
  return run;
}

TEST(BrokerAllocationFailure, AnyOneAllocationFailingInAClientsLifeNeitherEndsTheBrokerNorStopsItServing) {
  // A child that died must show as a failure of that run, not end this process on a write.
  ::signal(SIGPIPE, SIG_IGN);
  // PELLIX_ALLOCATION_TO_FAIL=N runs that one case alone (to look into it, e.g. under gdb with
  // follow-fork-mode child).
  const char* only = std::getenv("PELLIX_ALLOCATION_TO_FAIL");
  std::uint64_t n = only != nullptr ? std::strtoull(only, nullptr, 10) : 1;
  std::size_t failed = 0;
  for (;; ++n) {
    const Outcome run = runWithNthAllocationFailing(Reserve::held, n);
    if (!run.problem.empty()) {
      ++failed;
      ADD_FAILURE() << "allocation " << n << " failing: " << run.problem;
    }
    if (!run.folder.empty() && std::filesystem::exists(run.folder)) {
      ++failed;
      ADD_FAILURE() << "allocation " << n << " failing left " << run.folder << " behind";
    }
    if (!run.reached || only != nullptr) break;
  }
  if (only != nullptr) return;
  std::printf("allocations 1 to %llu made to fail, one per run; %zu runs failed\n",
              static_cast<unsigned long long>(n - 1), failed);
  EXPECT_GT(n, 100u) << "the client's life made too few allocations to be a test";
}

// Without the reserve a failure reaches the broker's code as std::bad_alloc. A client
// connection's reader handles its own: a failure among its first allocations (its buffer, its
// decoding, the first hand-over of a message to the broker, which is owed and retried) drops that
// client only, and the broker serves the next. Its later allocations include Asio's hand-over to
// the broker's strand, a step that cannot report a failure: only the reserve makes those safe.
TEST(BrokerAllocationFailure, WithoutTheReserveAFailureInAReadersOwnStepsDropsOnlyThatClient) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr std::uint64_t kReadersOwnAllocations = 9;
  for (std::uint64_t n = 1; n <= kReadersOwnAllocations; ++n) {
    const Outcome run = runWithNthAllocationFailing(Reserve::leftOut, n);
    EXPECT_TRUE(run.reached) << "the reader's allocation " << n << " was not reached";
    EXPECT_EQ(run.problem, "") << "the reader's allocation " << n << " failing";
  }
}

}  // namespace
}  // namespace PellixBroker::ServerTesting
