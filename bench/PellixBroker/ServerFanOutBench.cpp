// Fan-out over the real socket: one sender on vcan0 and N receiving clients, measured beside
// baselines from the same run, so that every figure is also a ratio that the machine's load cancels:
// - raw batched AF_UNIX: one thread writes batches of 64 messages of 40 bytes to 16 readers;
// - bare relay: one thread forwards whatever its input socket holds, at once, to 8 sockets;
// - the same relay with one hand-off: its reading thread passes what it read to a second thread,
//   which writes it to the 8 sockets (the broker's shape when a client's reader leaves the writing
//   to the broker's threads, as it does for a client sending flat out).
// Prints deliveries per second with 16 clients flat out, the broker's CPU time per delivery, the
// latency from send to receipt (p50/p99 over 200,000 frames) with 8 clients at 21,277 frames/s
// (a saturated 1 Mbit/s bus, the sender sleeping until each frame is due) with the CPU time per
// delivery of broker and relay, whether `pellixctl dump` into a pipe keeps up with a saturated bus
// (and how fast it prints flat out), and the memory of idle connections. Measures only; asserts
// nothing.
// Usage: PellixBrokerFanOutBench [frames per client flat out] [idle connections]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchBroker.h"
#include "Concurrency/AsyncStream.h"
#include "Concurrency/Runtime.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixBroker/ProcessSetUp.h"
#include "PellixProtocol/Framing.h"

using PellixProtocol::PellixFrameDecoder;
using PellixProtocol::PellixFraming;
using PellixProtocol::PellixMessage;

namespace {

std::uint64_t monotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

double cpuSeconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Paced senders sleep until each frame is due, as a program on a bus does between frames. (A sender
// that spins instead keeps its core busy, and the thread its write wakes may be queued behind it
// on that core for milliseconds.) The thread's timer slack is 1 ns so the sleeps end on time.
void sleepUntil(std::chrono::steady_clock::time_point due) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  timespec at{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

class Connection {
 public:
  explicit Connection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  }
  ~Connection() { ::close(fd_); }
  void send(const PellixMessage& message) { sendBytes(PellixFraming::frame(message)); }
  void sendBytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send");
      at += static_cast<std::size_t>(sent);
    }
  }
  // Reads until `handle` returns false or the stream ends.
  template <class F>
  void readWhile(F&& handle) {
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
      ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (count <= 0) return;
      for (auto& message : decoder_.push(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)))) {
        if (!handle(message)) return;
      }
    }
  }
  template <class T>
  void await() {
    readWhile([](const PellixMessage& message) { return !message.is<T>(); });
  }
  void openAndStart(bool hello = true) {
    if (hello) {
      send(PellixMessage::Hello{0x0208, "bench"});
      await<PellixMessage::HelloAck>();
    }
    send(PellixMessage::OpenChannel{PellixBroker::Broker::virtualHandleBase, false});
    await<PellixMessage::BusMode>();
    send(PellixMessage::Start{});
    await<PellixMessage::Ok>();
  }

 private:
  int fd_ = -1;
  PellixFrameDecoder decoder_;
};

// A frame whose 8 data bytes are the monotonic send time in nanoseconds (little-endian).
CANCore::CANFrame stampedFrame() {
  CANCore::CANFrame frame(0x123);
  const std::uint64_t now = monotonicNanos();
  std::vector<std::uint8_t> data(8);
  for (std::size_t i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(now >> (8 * i));
  frame.data = CANCore::CANPayload(data);
  return frame;
}

std::uint64_t stampOf(const PellixMessage& message) {
  auto* event = message.get_if<PellixMessage::Event>();
  auto* frame = event ? std::get_if<CANCore::CANFrame>(&event->event) : nullptr;
  if (!frame || frame->data.size() != 8) return 0;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{frame->data[static_cast<std::size_t>(i)]} << (8 * i);
  return value;
}

struct Receiver {
  std::unique_ptr<Connection> connection;
  std::thread thread;
  std::atomic<std::uint64_t> received{0};
  std::vector<std::uint64_t> latencies;
  std::uint64_t outOfOrder = 0;
  double cpu = 0;
};

struct Result {
  double deliveriesPerSecond = 0;
  double brokerCpuNanosPerDelivery = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  std::uint64_t outOfOrder = 0;  // frames older than one received before (all clients)
};

// One run with `receivers` clients: `frames` sent either as fast as the window allows
// (`ratePerSecond` 0; `batch` frames per write) or paced at that rate (one frame per write). Every
// client must receive every frame (the run waits for them), in order.
Result run(const std::string& path, int receiverCount, std::uint64_t frames, double ratePerSecond, int batch = 1) {
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < receiverCount; ++i) {
    auto receiver = std::make_unique<Receiver>();
    receiver->connection = std::make_unique<Connection>(path);
    receiver->connection->openAndStart();
    receiver->latencies.reserve(ratePerSecond > 0 ? frames : 0);
    receivers.push_back(std::move(receiver));
  }
  Connection sender(path);
  sender.openAndStart();

  for (auto& receiver : receivers) {
    Receiver* r = receiver.get();
    const bool keepLatency = ratePerSecond > 0;
    r->thread = std::thread([r, frames, keepLatency] {
      const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      std::uint64_t last = 0;
      r->connection->readWhile([&](const PellixMessage& message) {
        std::uint64_t stamp = stampOf(message);
        if (stamp == 0) return true;
        if (stamp < last) ++r->outOfOrder;
        last = stamp;
        if (keepLatency) r->latencies.push_back(monotonicNanos() - stamp);
        auto count = r->received.fetch_add(1, std::memory_order_relaxed) + 1;
        return count < frames;
      });
      r->cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    });
  }

  const double processCpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double senderCpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto start = std::chrono::steady_clock::now();
  constexpr std::uint64_t kWindow = 20000;  // frames in flight at most: far below the 4 MiB bound
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t i = 0; i < frames;) {
    if (ratePerSecond > 0) {
      auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(i) / ratePerSecond));
      sleepUntil(due);
    } else {
      for (;;) {
        std::uint64_t slowest = frames;
        for (auto& receiver : receivers) slowest = std::min<std::uint64_t>(slowest, receiver->received.load(std::memory_order_relaxed));
        if (i < slowest + kWindow) break;
        std::this_thread::yield();
      }
    }
    const std::uint64_t count = ratePerSecond > 0 ? 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(batch), frames - i);
    bytes.clear();
    for (std::uint64_t k = 0; k < count; ++k) PellixFraming::appendFrame(PellixMessage::Send{stampedFrame(), {}}, bytes);
    sender.sendBytes(bytes);
    i += count;
  }
  const double senderCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - senderCpuStart;
  for (auto& receiver : receivers) receiver->thread.join();
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double clientCpu = senderCpu;
  for (auto& receiver : receivers) clientCpu += receiver->cpu;
  const double brokerCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpuStart - clientCpu;

  Result result;
  const double deliveries = static_cast<double>(frames) * receiverCount;
  result.deliveriesPerSecond = deliveries / elapsed;
  result.brokerCpuNanosPerDelivery = brokerCpu * 1e9 / deliveries;
  for (auto& receiver : receivers) result.outOfOrder += receiver->outOfOrder;
  std::vector<std::uint64_t> all;
  for (auto& receiver : receivers) all.insert(all.end(), receiver->latencies.begin(), receiver->latencies.end());
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    result.p50Micros = static_cast<double>(all[all.size() / 2]) / 1000.0;
    result.p99Micros = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1000.0;
  }
  return result;
}

// --- Baselines -----------------------------------------------------------------------------------

constexpr std::size_t kRecord = 40;  // about one framed bus event

struct LatencyFigures {
  double p50Micros = 0;
  double p99Micros = 0;
  double cpuNanosPerDelivery = 0;  // the relay's threads
};

LatencyFigures percentiles(std::vector<std::uint64_t> all) {
  LatencyFigures figures;
  if (all.empty()) return figures;
  std::sort(all.begin(), all.end());
  figures.p50Micros = static_cast<double>(all[all.size() / 2]) / 1000.0;
  figures.p99Micros = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1000.0;
  return figures;
}

std::pair<int, int> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {fds[0], fds[1]};
}

bool writeFully(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads 40-byte records until `records` have come; calls `each` with every record's first 8 bytes.
template <class F>
void readRecords(int fd, std::uint64_t records, F&& each) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::size_t carry = 0;
  std::uint64_t seen = 0;
  while (seen < records) {
    ssize_t count = ::recv(fd, buffer.data() + carry, buffer.size() - carry, 0);
    if (count <= 0) return;
    std::size_t have = carry + static_cast<std::size_t>(count);
    std::size_t at = 0;
    for (; at + kRecord <= have; at += kRecord) {
      std::uint64_t stamp = 0;
      std::memcpy(&stamp, buffer.data() + at, sizeof stamp);
      each(stamp);
      ++seen;
    }
    carry = have - at;
    std::memmove(buffer.data(), buffer.data() + at, carry);
  }
}

// One writer thread, `readers` reader threads: batches of 64 records written to each reader in
// turn. Records delivered per second (all readers together).
double rawBatchedFanOut(int readers, std::uint64_t records) {
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < readers; ++i) pairs.push_back(socketPair());
  std::vector<std::thread> threads;
  for (auto& pair : pairs) {
    int fd = pair.second;
    threads.emplace_back([fd, records] { readRecords(fd, records, [](std::uint64_t) {}); });
  }
  constexpr std::size_t kBatch = 64;
  std::vector<std::uint8_t> batch(kBatch * kRecord, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < records; sent += kBatch) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, records - sent));
    for (auto& pair : pairs) writeFully(pair.first, batch.data(), count * kRecord);
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& pair : pairs) {
    ::close(pair.first);
    ::close(pair.second);
  }
  return static_cast<double>(records) * readers / elapsed;
}

// What a relay's reading thread hands to its writing thread: the bytes read since the writer last
// took them. The writer sleeps only when nothing is waiting, and is woken only then.
class HandOff {
 public:
  void put(const std::uint8_t* data, std::size_t size) {
    bool wake = false;
    {
      std::lock_guard lock(lock_);
      waiting_.insert(waiting_.end(), data, data + size);
      wake = asleep_;
    }
    if (wake) ready_.notify_one();
  }
  void finish() {
    {
      std::lock_guard lock(lock_);
      finished_ = true;
    }
    ready_.notify_one();
  }
  // Swaps what is waiting into `batch`; false once finished and drained.
  bool take(std::vector<std::uint8_t>& batch) {
    batch.clear();
    std::unique_lock lock(lock_);
    asleep_ = true;
    ready_.wait(lock, [&] { return !waiting_.empty() || finished_; });
    asleep_ = false;
    batch.swap(waiting_);
    return !batch.empty();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<std::uint8_t> waiting_;
  bool asleep_ = false;
  bool finished_ = false;
};

// A sender paced at `ratePerSecond` writes stamped records into one socket; a relay thread
// forwards whatever that socket holds, at once, to `readers` sockets (it never waits for more).
// With `handOff`, the relay thread only reads, and a second thread writes what it passes on.
LatencyFigures bareRelay(int readers, std::uint64_t records, double ratePerSecond, bool handOff = false) {
  auto input = socketPair();
  std::vector<std::pair<int, int>> outputs;
  for (int i = 0; i < readers; ++i) outputs.push_back(socketPair());
  const auto writeToAll = [&outputs](const std::uint8_t* data, std::size_t size) {
    for (auto& output : outputs) writeFully(output.first, data, size);
  };
  double relayCpu = 0;
  double writerCpu = 0;
  HandOff passed;
  std::thread writer;
  if (handOff) {
    writer = std::thread([&] {
      const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      std::vector<std::uint8_t> batch;
      while (passed.take(batch)) writeToAll(batch.data(), batch.size());
      writerCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    });
  }
  std::thread relay([&] {
    const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      ssize_t count = ::recv(input.second, buffer.data(), buffer.size(), 0);
      if (count <= 0) {
        relayCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
        if (handOff) passed.finish();
        return;
      }
      if (handOff) {
        passed.put(buffer.data(), static_cast<std::size_t>(count));
      } else {
        writeToAll(buffer.data(), static_cast<std::size_t>(count));
      }
    }
  });
  std::vector<std::vector<std::uint64_t>> latencies(static_cast<std::size_t>(readers));
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    auto* mine = &latencies[static_cast<std::size_t>(i)];
    mine->reserve(records);
    int fd = outputs[static_cast<std::size_t>(i)].second;
    threads.emplace_back([fd, records, mine] {
      readRecords(fd, records, [mine](std::uint64_t stamp) { mine->push_back(monotonicNanos() - stamp); });
    });
  }
  std::uint8_t record[kRecord] = {};
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < records; ++i) {
    auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(i) / ratePerSecond));
    sleepUntil(due);
    const std::uint64_t now = monotonicNanos();
    std::memcpy(record, &now, sizeof now);
    writeFully(input.first, record, kRecord);
  }
  for (auto& thread : threads) thread.join();
  ::shutdown(input.first, SHUT_RDWR);
  relay.join();
  if (writer.joinable()) writer.join();
  ::close(input.first);
  ::close(input.second);
  for (auto& output : outputs) {
    ::close(output.first);
    ::close(output.second);
  }
  std::vector<std::uint64_t> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  auto figures = percentiles(std::move(all));
  figures.cpuNanosPerDelivery = (relayCpu + writerCpu) * 1e9 / (static_cast<double>(records) * readers);
  return figures;
}

// --- pellixctl dump into a pipe ------------------------------------------------------------------

constexpr std::uint64_t kDumpWindow = 512;

struct DumpFigures {
  std::uint64_t lines = 0;  // printed of the frames sent
  double linesPerSecond = 0;
  double lagMillis = 0;  // from the last send to the last line
};

// `pellixctl dump vcan0` (the one built beside this program) with its standard output into a pipe
// that this process drains, counting lines. `frames` are sent paced at `ratePerSecond`, or (0) as
// fast as `kDumpWindow` unprinted frames in flight allow: fewer than the client library holds for a
// program that falls behind (it drops the oldest beyond that and reports an overrun).
std::optional<DumpFigures> dumpIntoPipe(const std::string& runtimeDir, const std::string& socketPath,
                                        std::uint64_t frames, double ratePerSecond) {
  const auto pellixctl = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pellixctl";
  if (!std::filesystem::exists(pellixctl)) return std::nullopt;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string program = pellixctl.string();
  const std::string runtimeVariable = "XDG_RUNTIME_DIR=" + runtimeDir;
  char* arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("dump"), const_cast<char*>("vcan0"),
                       nullptr};
  char* environment[] = {const_cast<char*>(runtimeVariable.c_str()), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return std::nullopt;
  }

  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> lastLineNanos{0};
  std::thread reader([&] {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const ssize_t count = ::read(pipeFds[0], buffer.data(), buffer.size());
      if (count <= 0) return;
      const auto newlines = static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + count, '\n'));
      if (newlines > 0) {
        lastLineNanos = monotonicNanos();
        lines += newlines;
      }
    }
  });

  Connection sender(socketPath);
  sender.openAndStart();
  // Until dump is on the bus: a frame each millisecond until one is printed.
  while (lines.load() == 0) {
    sender.send(PellixMessage::Send{stampedFrame(), {}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t before = lines.load();

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t i = 0; i < frames;) {
    std::uint64_t count = 1;
    if (ratePerSecond > 0) {
      sleepUntil(start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(i) / ratePerSecond)));
    } else {
      while (i >= lines.load() - before + kDumpWindow) std::this_thread::yield();
      count = std::min<std::uint64_t>(64, frames - i);
    }
    bytes.clear();
    for (std::uint64_t k = 0; k < count; ++k) PellixFraming::appendFrame(PellixMessage::Send{stampedFrame(), {}}, bytes);
    sender.sendBytes(bytes);
    i += count;
  }
  const std::uint64_t lastSend = monotonicNanos();
  // Every frame printed, or nothing more for a second.
  std::uint64_t seen = 0;
  for (int quiet = 0; quiet < 100 && lines.load() - before < frames;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t now = lines.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  reader.join();
  ::close(pipeFds[0]);

  DumpFigures figures;
  figures.lines = lines.load() - before;
  const double elapsed =
      static_cast<double>(lastLineNanos.load() - static_cast<std::uint64_t>(start.time_since_epoch().count())) / 1e9;
  figures.linesPerSecond = elapsed > 0 ? static_cast<double>(figures.lines) / elapsed : 0;
  figures.lagMillis = static_cast<double>(lastLineNanos.load() - std::min(lastLineNanos.load(), lastSend)) / 1e6;
  return figures;
}

// --- Idle connections ----------------------------------------------------------------------------

struct IdleFigures {
  double rssKiBPerConnection = 0;
  double addressSpaceKiBPerConnection = 0;
};

// `count` clients that said hello and then sit idle (the client side of each is one socket in this
// process, a small part of the figure).
IdleFigures idleConnections(const std::string& path, int count) {
  const std::size_t rssBefore = BenchBroker::statusKiB("VmRSS:");
  const std::size_t sizeBefore = BenchBroker::statusKiB("VmSize:");
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Connection>(path));
    clients.back()->send(PellixMessage::Hello{0x0208, "idle"});
    clients.back()->await<PellixMessage::HelloAck>();
  }
  IdleFigures figures;
  figures.rssKiBPerConnection = (static_cast<double>(BenchBroker::statusKiB("VmRSS:")) - static_cast<double>(rssBefore)) / count;
  figures.addressSpaceKiBPerConnection =
      (static_cast<double>(BenchBroker::statusKiB("VmSize:")) - static_cast<double>(sizeBefore)) / count;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // The broker and its clients share this process: a socket each, more than the usual soft limit
  // of 1,024 open files allows.
  PellixBroker::raiseOpenFileLimit();
  std::uint64_t throughputFrames = 200000;
  int idleCount = 1000;
  if (argc > 1) throughputFrames = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) idleCount = std::atoi(argv[2]);
  constexpr double kSaturatedBus = 21277.0;  // 8-byte frames on a 1 Mbit/s bus
  // About 9.4 s at that rate. On a virtual machine the host may stop a vCPU for milliseconds a few
  // times a second; over a run of 2 s the p99 of either side then rests on a handful of stalls.
  constexpr std::uint64_t kLatencyFrames = 200000;
  constexpr std::uint64_t kDumpPacedFrames = 40000;
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // for sleepUntil on this (the sending) thread
  char pattern[] = "/tmp/pellix-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  {
    Concurrency::Runtime runtime;
    auto broker = PellixBroker::Broker::make(BenchBroker::configuration(), runtime.executor());
    broker->wait(broker->start());
    PellixBroker::PellixSocketServer server(dir + "/pellix.sock", broker);
    server.start();
    std::printf("fan-out over the socket: one sender on vcan0 (%u runtime threads, %u cores)\n",
                static_cast<unsigned>(runtime.threadCount()), std::thread::hardware_concurrency());

    const double raw = rawBatchedFanOut(16, throughputFrames);
    std::printf("raw batched AF_UNIX to 16 readers: %.0f messages/s\n", raw);
    for (int batch : {1, 64}) {
      auto throughput = run(server.socketPath(), 16, throughputFrames, 0, batch);
      std::printf("16 clients flat out, sender writes %2d frame(s) at a time: broker %.0f deliveries/s, ratio to raw "
                  "%.2f; broker CPU %.0f ns/delivery; out of order %llu\n",
                  batch, throughput.deliveriesPerSecond, throughput.deliveriesPerSecond / raw,
                  throughput.brokerCpuNanosPerDelivery, static_cast<unsigned long long>(throughput.outOfOrder));
      std::fflush(stdout);
    }

    const auto relay = bareRelay(8, kLatencyFrames, kSaturatedBus);
    const auto handedOff = bareRelay(8, kLatencyFrames, kSaturatedBus, true);
    auto latency = run(server.socketPath(), 8, kLatencyFrames, kSaturatedBus);
    std::printf("8 clients at 21,277/s: broker p50 %.1f us p99 %.1f us, bare relay p50 %.1f us p99 %.1f us, "
                "ratios p50 %.2f p99 %.2f; CPU per delivery broker %.0f ns, relay %.0f ns; out of order %llu\n",
                latency.p50Micros, latency.p99Micros, relay.p50Micros, relay.p99Micros,
                latency.p50Micros / relay.p50Micros, latency.p99Micros / relay.p99Micros,
                latency.brokerCpuNanosPerDelivery, relay.cpuNanosPerDelivery,
                static_cast<unsigned long long>(latency.outOfOrder));
    std::printf("  the relay with one hand-off: p50 %.1f us p99 %.1f us, CPU per delivery %.0f ns; "
                "broker's ratios to it p50 %.2f p99 %.2f\n",
                handedOff.p50Micros, handedOff.p99Micros, handedOff.cpuNanosPerDelivery,
                latency.p50Micros / handedOff.p50Micros, latency.p99Micros / handedOff.p99Micros);
    std::fflush(stdout);

    for (const double rate : {kSaturatedBus, 0.0}) {
      const std::uint64_t frames = rate > 0 ? kDumpPacedFrames : throughputFrames;
      if (auto dump = dumpIntoPipe(dir, server.socketPath(), frames, rate)) {
        std::printf("pellixctl dump into a pipe, %s: %llu of %llu lines, %.0f lines/s, last line %.1f ms after the "
                    "last send\n",
                    rate > 0 ? "frames at 21,277/s" : "frames flat out", static_cast<unsigned long long>(dump->lines),
                    static_cast<unsigned long long>(frames), dump->linesPerSecond, dump->lagMillis);
      } else {
        std::printf("pellixctl dump into a pipe: pellixctl is not built beside this program\n");
      }
      std::fflush(stdout);
    }

    if (idleCount > 0) {
      auto idle = idleConnections(server.socketPath(), idleCount);
      std::printf("%d idle connections: %.1f KiB RSS and %.0f KiB address space per connection\n", idleCount,
                  idle.rssKiBPerConnection, idle.addressSpaceKiBPerConnection);
    }
    server.stop();
    broker->wait(broker->stop());
    runtime.drain(std::chrono::seconds(5));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
