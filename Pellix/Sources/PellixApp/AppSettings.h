#pragma once
// What the application remembers between runs: the bit rate and the mode of each device, and
// the remote buses. Each setting is one key of the application's QSettings file holding JSON
// text, so that its types survive a restart. The bit rates, the modes and the remote buses are
// read entry by entry: an entry that cannot be read is left out and kept exactly as it was
// stored when the setting changes. Bit rates or modes that are not a dictionary at all read as
// empty and are replaced by their next change; remote buses that are not a list are kept as one
// unreadable entry.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <optional>

#include <QRect>
#include <QString>

#include "CANCore/CANFrame.h"
#include "PellixBroker/RemoteBusConfig.h"

namespace PellixApp {

class AppSettings {
 public:
  static constexpr const char* bitratesKey = "deviceBitsPerSecond";
  static constexpr const char* modesKey = "deviceModes";
  static constexpr const char* remoteBusesKey = "remoteBuses";

  /// The settings file of the signed-in user (under $XDG_CONFIG_HOME).
  static AppSettings standard();
  /// A settings file at `path` (INI format).
  explicit AppSettings(QString path);

  const QString& path() const noexcept { return path_; }

  /// Device name to bit rate, of the entries whose value is an integer.
  std::map<std::string, std::int64_t> bitrates() const;
  /// Device name to mode: only entries that are exactly "listenOnly" are kept.
  std::map<std::string, CANCore::CANMode> modes() const;
  /// The stored remote-bus list, entry by entry, each with its text exactly as stored. An entry
  /// that cannot be read carries the reason and what could be read of it; a stored value that
  /// is not a list at all is one such entry holding the whole text.
  std::vector<PellixBroker::StoredRemoteBus> storedRemoteBuses() const;

  // Each store function answers why the file could not be written (a read-only file: "…/Pellix.ini
  // cannot be written (Permission denied)"; a read-only folder, or the nearest folder there is when
  // the file's own folder is not made yet: "the folder …/larkmoor cannot be written (Permission
  // denied)"), or nothing when the change is kept.

  /// Stores the rates with this one entry set; every other entry stays as it was stored.
  std::optional<std::string> storeBitrate(const std::string& device, std::int64_t bitsPerSecond) const;
  /// Listen-only stores "listenOnly", normal removes the entry, loopback stores "normal"; every
  /// other entry stays as it was stored.
  std::optional<std::string> storeMode(const std::string& device, CANCore::CANMode mode) const;
  /// Stores the whole list, each entry with a stored text written as that text; when it cannot
  /// be encoded, the stored list stays as it was.
  std::optional<std::string> storeRemoteBuses(const std::vector<PellixBroker::StoredRemoteBus>& entries) const;

  /// A window's frame: where the window stands while it is neither maximised nor minimised (its
  /// place and size within the window manager's frame, as QWidget::geometry() gives them), and
  /// whether it is maximised. A maximised window may have no normal frame to go back to.
  struct WindowFrame {
    std::optional<QRect> normal;
    bool maximized = false;
    friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
  };

  /// The saved frame of a window under "diagnostics-" and the bus name, and the like. The name is
  /// percent-encoded in the key, so no bus name can reach another key or group of the file. It is
  /// stored as {"normal":[x,y,width,height],"maximized":true}; a frame stored by earlier versions
  /// (Qt's saved geometry, in base64) is read too, without its normal frame when that is the
  /// maximised one (Qt on X11 takes the maximised size for the normal one). A normal frame that
  /// cannot be a window's (no size, or an edge or a size past the range of coordinates) is left
  /// out: the window then opens as a new one does.
  std::optional<WindowFrame> windowFrame(const std::string& autosaveName) const;
  std::optional<std::string> storeWindowFrame(const std::string& autosaveName, const WindowFrame& frame) const;
  /// The settings key of a window's frame.
  static QString windowFrameKey(const std::string& autosaveName);

 private:
  // Each call works on a QSettings object of its own: QSettings is reentrant, and the broker
  // calls the store functions on its own thread while the main thread reads.
  QString path_;
};

}  // namespace PellixApp
