/*
 * Writes the tool's lines straight to the output descriptors and ends commands by throwing
 * ExitRequest. The stored tool name is shared by the whole process and has no lock, so it has to
 * be set before other threads read it.
 */
#include "PellixCLI/Output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Concurrency/Immortal.h"

namespace PellixCLI {
namespace {

// Messages may still be printed from a client thread while the program exits.
std::string& storedToolName() {
  static Concurrency::Immortal<std::string> name("pellix");
  return name.get();
}

// Writes every byte, retrying after interruptions. False when the descriptor refuses.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the loop drops what was written and continues with
    // the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

const std::string& toolName() { return storedToolName(); }

void setToolName(std::string_view argv0) {
  const auto slash = argv0.find_last_of('/');
  storedToolName() = std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

void printError(std::string_view text) {
  std::string line(text);
  line += '\n';
  // The result is ignored, so fail() still ends with its own status when standard error is closed.
  writeAll(STDERR_FILENO, line);
}

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  if (!writeAll(STDOUT_FILENO, line)) throw ExitRequest{1};
}

void fail(const std::string& message) {
  printError(toolName() + ": " + message);
  throw ExitRequest{1};
}

void fail(const CANCore::CANError& error) { fail(printable(error.description())); }

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // a C1 control character in UTF-8
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace PellixCLI
