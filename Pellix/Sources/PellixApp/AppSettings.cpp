#include "PellixApp/AppSettings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "PellixApp/AppText.h"

namespace PellixApp {

namespace {

using nlohmann::json;

/// The text stored under `key`, or nothing when the key is missing or holds no text.
std::optional<std::string> readText(const QString& path, const char* key) {
  QSettings settings(path, QSettings::IniFormat);
  const QVariant value = settings.value(QString::fromLatin1(key));
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

/// The JSON stored under `key`, or nothing when the key is missing, holds no text or the text
/// is not JSON.
std::optional<json> readJSON(const QString& path, const char* key) {
  const auto text = readText(path, key);
  if (!text) return std::nullopt;
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

/// A stored integer, when it is one a signed 64-bit number holds. nlohmann-json keeps a number
/// past INT64_MAX unsigned, and reads it, or compares it with a signed one, as its bits would read
/// signed: 18446744073709551516 as -100.
std::optional<std::int64_t> storedInteger(const json& value) {
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    return std::nullopt;
  return value.get<std::int64_t>();
}

/// Why the settings file at `path` could not be written: QSettings tells only that it could not,
/// so the reason is found by asking the system about the file, then about its folder, in which
/// the file is written anew and renamed over the old one; a folder that cannot be written is named
/// itself, as the file's own permissions may be fine. QSettings makes the folder when it is not
/// there yet: then the nearest folder that is there is asked, the one it would be made in. A file
/// where that folder should be is named itself, as no file can be written below it.
std::string writeProblem(const QString& path, QSettings::Status status) {
  const std::string shownPath = QDir::toNativeSeparators(path).toStdString();
  if (status == QSettings::FormatError)
    return appFormat("%@ is not a settings file Pellix can read", "Why settings cannot be kept (the file)", shownPath);
  const QFileInfo file(path);
  if (file.exists() && ::access(QFile::encodeName(path).constData(), W_OK) != 0) {
    const std::error_code why(errno, std::generic_category());
    return appFormat("%1$@ cannot be written (%2$@)", "Why settings cannot be kept (the file, the system's reason)",
                     shownPath, why.message());
  }
  QString folder = file.absolutePath();
  while (!QFileInfo::exists(folder)) {
    const QString above = QFileInfo(folder).absolutePath();
    if (above == folder) break;
    folder = above;
  }
  if (QFileInfo::exists(folder) && !QFileInfo(folder).isDir())
    return appFormat("the file %1$@ is in the way (%2$@)",
                     "Why settings cannot be kept (a file that stands where a folder on the way to the settings "
                     "file should be, the system's reason)",
                     QDir::toNativeSeparators(folder).toStdString(),
                     std::make_error_code(std::errc::not_a_directory).message());
  if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
    const std::error_code why(errno, std::generic_category());
    return appFormat("the folder %1$@ cannot be written (%2$@)",
                     "Why settings cannot be kept (the folder the file is written in, the system's reason)",
                     QDir::toNativeSeparators(folder).toStdString(), why.message());
  }
  return appFormat("%@ cannot be written", "Why settings cannot be kept (the file)", shownPath);
}

/// Stores `text` under `key`; why it could not be written, or nothing.
std::optional<std::string> writeText(const QString& path, const char* key, const std::string& text) {
  QSettings settings(path, QSettings::IniFormat);
  settings.setValue(QString::fromLatin1(key), QString::fromStdString(text));
  settings.sync();
  if (settings.status() == QSettings::NoError) return std::nullopt;
  return writeProblem(path, settings.status());
}

/// Stores `value` as JSON text under `key`. A value that cannot be written as JSON (a text that
/// is not UTF-8) stores nothing, so the stored setting stays as it was.
std::optional<std::string> writeJSON(const QString& path, const char* key, const json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return writeText(path, key, text);
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// The texts of the elements of a JSON array text, or of the members of an object text ("name":
/// value), each without the blanks around it. Call it only on text that parses as an array or an
/// object.
std::vector<std::string> elementTexts(const std::string& text) {
  std::vector<std::string> elements;
  std::size_t depth = 0;
  std::size_t start = std::string::npos;
  bool inString = false;
  bool escaped = false;
  const auto close = [&](std::size_t end) {
    if (start == std::string::npos) return;
    while (end > start && isJSONSpace(text[end - 1])) --end;
    elements.push_back(text.substr(start, end - start));
    start = std::string::npos;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (depth == 1 && start == std::string::npos && !isJSONSpace(c) && c != ',' && c != ']') start = i;
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 1) close(i);
      --depth;
    } else if (c == ',' && depth == 1) {
      close(i);
    }
  }
  return elements;
}

/// One member of a stored dictionary: its name, its value, and its text exactly as stored.
struct StoredMember {
  std::string name;
  json value;
  std::string text;
};

/// The members of the dictionary stored under `key`, in stored order; none when the key is
/// missing or does not hold a dictionary.
std::vector<StoredMember> readMembers(const QString& path, const char* key) {
  const auto text = readText(path, key);
  if (!text) return {};
  const json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  std::vector<StoredMember> members;
  for (const auto& memberText : elementTexts(*text)) {
    const json member = json::parse("{" + memberText + "}", nullptr, /*allow_exceptions=*/false);
    if (member.is_discarded() || member.size() != 1) {
      // The member texts come from the same parse; fall back to the encoding should they differ.
      members.clear();
      for (const auto& [name, value] : parsed.items())
        members.push_back({name, value, json(name).dump() + ":" + value.dump(-1, ' ', false, json::error_handler_t::replace)});
      return members;
    }
    members.push_back({member.begin().key(), member.begin().value(), memberText});
  }
  return members;
}

/// Stores the dictionary under `key` with the members of `device` replaced by `value` (removed
/// when there is none); every other member is written back exactly as it was stored, whether
/// or not it can be read. A name that cannot be written as JSON stores nothing.
std::optional<std::string> storeMember(const QString& path, const char* key, const std::string& device,
                                       const std::optional<json>& value) {
  auto members = readMembers(path, key);
  std::erase_if(members, [&](const StoredMember& member) { return member.name == device; });
  std::string text = "{";
  for (const auto& member : members) {
    if (text.size() > 1) text += ',';
    text += member.text;
  }
  if (value) {
    try {
      if (text.size() > 1) text += ',';
      text += json(device).dump() + ":" + value->dump();
    } catch (const json::exception&) {
      return std::nullopt;
    }
  }
  text += '}';
  return writeText(path, key, text);
}

/// A window's normal frame of this place and size, when it can be one: a positive size, and its
/// edges and its size each a coordinate Qt can hold, so that nothing worked out from the frame
/// (its right and bottom edges, its width and height) wraps around.
std::optional<QRect> normalFrame(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height) {
  const auto fits = [](std::int64_t value) { return value >= INT_MIN && value <= INT_MAX; };
  if (!fits(left) || !fits(top) || width <= 0 || height <= 0 || !fits(width) || !fits(height) ||
      !fits(left + width - 1) || !fits(top + height - 1))
    return std::nullopt;
  // From its corners: QRect's own sum of place and size would pass the last coordinate on the way.
  return QRect(QPoint(static_cast<int>(left), static_cast<int>(top)),
               QPoint(static_cast<int>(left + width - 1), static_cast<int>(top + height - 1)));
}

/// A frame stored by earlier versions: Qt's saved geometry (QWidget::saveGeometry) of versions 1
/// to 3: a magic number, the version, the frame's and the normal geometry, the screen, whether
/// maximised and full screen, then the screen's width (2.0 on) and the geometry itself (3.0 on).
std::optional<AppSettings::WindowFrame> frameOfSavedGeometry(const QByteArray& saved) {
  QDataStream stream(saved);
  stream.setVersion(QDataStream::Qt_4_0);
  quint32 magic = 0;
  quint16 major = 0, minor = 0;
  stream >> magic >> major >> minor;
  if (magic != 0x1D9D0CB || major < 1 || major > 3) return std::nullopt;
  QRect frame, normal, geometry;
  qint32 screen = 0, screenWidth = 0;
  quint8 maximized = 0, fullScreen = 0;
  stream >> frame >> normal >> screen >> maximized >> fullScreen;
  if (major > 1) stream >> screenWidth;
  if (major > 2) stream >> geometry;
  if (stream.status() != QDataStream::Ok) return std::nullopt;
  AppSettings::WindowFrame result;
  result.maximized = maximized != 0;
  // The normal frame is stored as its edges, which may be further apart than a size can be. A
  // window maximised through its window manager can have its maximised geometry stored as the
  // normal one: that is no normal frame to go back to.
  const auto frameOfEdges = normalFrame(normal.left(), normal.top(), std::int64_t{normal.right()} - normal.left() + 1,
                                        std::int64_t{normal.bottom()} - normal.top() + 1);
  if (frameOfEdges && !(result.maximized && normal == geometry)) result.normal = frameOfEdges;
  return result;
}

}  // namespace

AppSettings AppSettings::standard() {
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("larkmoor"), QStringLiteral("Pellix"));
  return AppSettings(settings.fileName());
}

AppSettings::AppSettings(QString path) : path_(std::move(path)) {}

std::map<std::string, std::int64_t> AppSettings::bitrates() const {
  // Entry by entry: one that is not a bit rate is left out here and kept in the file.
  std::map<std::string, std::int64_t> result;
  for (const auto& [name, value, text] : readMembers(path_, bitratesKey)) {
    if (const auto bitrate = storedInteger(value))
      result[name] = *bitrate;
    else
      result.erase(name);  // a later entry of the same name decides, as it does when read whole
  }
  return result;
}

std::map<std::string, CANCore::CANMode> AppSettings::modes() const {
  std::map<std::string, CANCore::CANMode> result;
  for (const auto& [name, value, text] : readMembers(path_, modesKey)) {
    if (value == json("listenOnly"))
      result[name] = CANCore::CANMode::listenOnly;
    else
      result.erase(name);  // a later entry of the same name decides, as it does when read whole
  }
  return result;
}

std::vector<PellixBroker::StoredRemoteBus> AppSettings::storedRemoteBuses() const {
  const auto text = readText(path_, remoteBusesKey);
  if (!text || std::all_of(text->begin(), text->end(), isJSONSpace)) return {};
  const json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    return {PellixBroker::StoredRemoteBus(
        {}, *text, appString("the stored list of remote buses cannot be read", "Why a stored remote bus cannot be read"))};
  }
  const auto texts = elementTexts(*text);
  std::vector<PellixBroker::StoredRemoteBus> entries;
  for (std::size_t index = 0; index < parsed.size(); ++index) {
    // The element texts come from the same parse; fall back to the encoding should they differ.
    const std::string stored = texts.size() == parsed.size() ? texts[index] : parsed[index].dump();
    auto reading = PellixBroker::readRemoteBusConfig(parsed[index]);
    entries.emplace_back(std::move(reading.config), stored, std::move(reading.problem));
  }
  return entries;
}

std::optional<std::string> AppSettings::storeBitrate(const std::string& device, std::int64_t bitsPerSecond) const {
  return storeMember(path_, bitratesKey, device, json(bitsPerSecond));
}

std::optional<std::string> AppSettings::storeMode(const std::string& device, CANCore::CANMode mode) const {
  switch (mode) {
    case CANCore::CANMode::listenOnly: return storeMember(path_, modesKey, device, json("listenOnly"));
    case CANCore::CANMode::normal: return storeMember(path_, modesKey, device, std::nullopt);
    case CANCore::CANMode::loopback: return storeMember(path_, modesKey, device, json("normal"));
  }
  return std::nullopt;
}

std::optional<std::string> AppSettings::storeRemoteBuses(const std::vector<PellixBroker::StoredRemoteBus>& entries) const {
  std::string text = "[";
  for (const auto& entry : entries) {
    std::string element;
    try {
      element = entry.text();
      // A kept text that is not JSON (a stored list that was not one) goes in as a string.
      if (!json::accept(element)) element = json(element).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception&) {
      return std::nullopt;
    }
    if (text.size() > 1) text += ',';
    text += element;
  }
  text += ']';
  return writeText(path_, remoteBusesKey, text);
}

QString AppSettings::windowFrameKey(const std::string& autosaveName) {
  return QStringLiteral("windowFrames/") +
         QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(autosaveName)));
}

std::optional<AppSettings::WindowFrame> AppSettings::windowFrame(const std::string& autosaveName) const {
  const QByteArray key = windowFrameKey(autosaveName).toUtf8();
  const auto stored = readJSON(path_, key.constData());
  if (!stored) return std::nullopt;
  if (stored->is_string()) {
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(stored->get<std::string>()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return frameOfSavedGeometry(*decoded);
  }
  if (!stored->is_object()) return std::nullopt;
  WindowFrame frame;
  const auto maximized = stored->find("maximized");
  if (maximized != stored->end() && maximized->is_boolean()) frame.maximized = maximized->get<bool>();
  const auto normal = stored->find("normal");
  if (normal != stored->end() && normal->is_array() && normal->size() == 4) {
    const auto left = storedInteger((*normal)[0]), top = storedInteger((*normal)[1]);
    const auto width = storedInteger((*normal)[2]), height = storedInteger((*normal)[3]);
    if (left && top && width && height) frame.normal = normalFrame(*left, *top, *width, *height);
  }
  return frame;
}

std::optional<std::string> AppSettings::storeWindowFrame(const std::string& autosaveName, const WindowFrame& frame) const {
  const QByteArray key = windowFrameKey(autosaveName).toUtf8();
  json stored = json::object();
  if (frame.normal)
    stored["normal"] = json::array({frame.normal->x(), frame.normal->y(), frame.normal->width(), frame.normal->height()});
  stored["maximized"] = frame.maximized;
  return writeJSON(path_, key.constData(), stored);
}

}  // namespace PellixApp
