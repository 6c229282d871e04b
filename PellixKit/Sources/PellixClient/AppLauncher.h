#pragma once
// Finding and starting the tray application through its freedesktop desktop entry.
//
// The entry "<bundle id>.desktop" is looked for in $XDG_DATA_HOME/applications (default
// ~/.local/share/applications), then in "applications" of each $XDG_DATA_DIRS entry (default
// /usr/local/share:/usr/share), then in "applications" of the data folders of where this library
// was installed (found as its catalogues are: relative to the running program, which an install
// under any prefix puts beside them, and the configured prefix's). A file owned by someone other
// than the user or root, or writable by group or others, is skipped. An entry marked
// Hidden=true, or without an Exec line, counts as not installed. The Exec line is split by the
// desktop-entry quoting rules, its field codes are removed, and the program runs through
// posix_spawn (no shell) in a new session with its standard streams on /dev/null; the child is
// reaped when it ends.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace PellixClient {

/// What the launcher reads from the process; injectable for tests.
struct LaunchEnvironment {
  std::function<std::optional<std::string>(const std::string& name)> variable;
  uid_t uid = 0;
  /// Refuse to launch anything while running as root (the default for every real caller).
  bool refuseRoot = true;
  /// The data folders ("<prefix>/share") of where this library was installed, searched after the
  /// XDG ones.
  std::vector<std::string> installedDataDirectories;

  static LaunchEnvironment current();
};

struct DesktopEntry {
  std::string path;               ///< the file it was read from
  std::vector<std::string> argv;  ///< Exec split, field codes removed
};

/// The application directories in search order.
std::vector<std::string> desktopEntryDirectories(const LaunchEnvironment& environment);

/// Splits an Exec value by the desktop-entry rules and removes its field codes. Absent when the
/// value is malformed (unterminated quote, reserved character outside quotes, nothing left).
std::optional<std::vector<std::string>> splitExec(std::string_view exec);

/// Reads the "[Desktop Entry]" group of a desktop file's text. Absent when the entry is hidden,
/// has no usable Exec line, or is not an application.
std::optional<std::vector<std::string>> parseDesktopEntry(std::string_view text);

/// The first usable entry named `desktopFileName` in the application directories.
std::optional<DesktopEntry> findDesktopEntry(std::string_view desktopFileName, const LaunchEnvironment& environment);

/// Starts the entry's program. Returns false when it could not be started.
bool launch(const DesktopEntry& entry);

/// What PellixClientConnection uses to start the application; replaceable for tests.
struct AppLauncher {
  enum class Result { launched, notInstalled, refused };
  /// Looks the application up by its desktop file name and starts it.
  static Result launchApplication(std::string_view desktopFileName);
  /// Replaces the environment launchApplication reads (tests); absent restores the real one.
  static void setEnvironmentForTesting(std::optional<LaunchEnvironment> environment);
};

}  // namespace PellixClient
