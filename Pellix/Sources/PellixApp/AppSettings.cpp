#include "PellixApp/AppSettings.h"

#include <QSettings>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace PellixApp {

namespace {

using nlohmann::json;

/// The JSON stored under `key`, or nothing when the key is missing, holds no text or the text
/// is not JSON.
std::optional<json> readJSON(const QString& path, const char* key) {
  QSettings settings(path, QSettings::IniFormat);
  const QVariant value = settings.value(QString::fromLatin1(key));
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  const std::string text = value.toString().toStdString();
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

/// Stores `value` as JSON text under `key`. A value that cannot be written as JSON (a text that
/// is not UTF-8) stores nothing, so the stored setting stays as it was.
void writeJSON(const QString& path, const char* key, const json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const json::exception&) {
    return;
  }
  QSettings settings(path, QSettings::IniFormat);
  settings.setValue(QString::fromLatin1(key), QString::fromStdString(text));
  settings.sync();
}

/// Name to text; empty when the value is not an object of texts.
std::map<std::string, std::string> readTextMap(const QString& path, const char* key) {
  std::map<std::string, std::string> result;
  const auto stored = readJSON(path, key);
  if (!stored || !stored->is_object()) return {};
  for (const auto& [name, value] : stored->items()) {
    if (!value.is_string()) return {};
    result[name] = value.get<std::string>();
  }
  return result;
}

}  // namespace

AppSettings AppSettings::standard() {
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("larkmoor"), QStringLiteral("Pellix"));
  return AppSettings(settings.fileName());
}

AppSettings::AppSettings(QString path) : path_(std::move(path)) {}

std::map<std::string, std::int64_t> AppSettings::bitrates() const {
  std::map<std::string, std::int64_t> result;
  const auto stored = readJSON(path_, bitratesKey);
  if (!stored || !stored->is_object()) return {};
  for (const auto& [name, value] : stored->items()) {
    if (!value.is_number_integer()) return {};
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
    result[name] = value.get<std::int64_t>();
  }
  return result;
}

std::map<std::string, CANCore::CANMode> AppSettings::modes() const {
  std::map<std::string, CANCore::CANMode> result;
  for (const auto& [name, text] : readTextMap(path_, modesKey))
    if (text == "listenOnly") result[name] = CANCore::CANMode::listenOnly;
  return result;
}

std::vector<PellixBroker::RemoteBusConfig> AppSettings::remoteBuses() const {
  const auto stored = readJSON(path_, remoteBusesKey);
  if (!stored || !stored->is_array()) return {};
  try {
    return stored->get<std::vector<PellixBroker::RemoteBusConfig>>();
  } catch (const json::exception&) {
    return {};
  }
}

void AppSettings::storeBitrate(const std::string& device, std::int64_t bitsPerSecond) const {
  json object = json::object();
  for (const auto& [name, rate] : bitrates()) object[name] = rate;
  object[device] = bitsPerSecond;
  writeJSON(path_, bitratesKey, object);
}

void AppSettings::storeMode(const std::string& device, CANCore::CANMode mode) const {
  auto entries = readTextMap(path_, modesKey);
  switch (mode) {
    case CANCore::CANMode::listenOnly: entries[device] = "listenOnly"; break;
    case CANCore::CANMode::normal: entries.erase(device); break;
    case CANCore::CANMode::loopback: entries[device] = "normal"; break;
  }
  writeJSON(path_, modesKey, json(entries));
}

void AppSettings::storeRemoteBuses(const std::vector<PellixBroker::RemoteBusConfig>& buses) const {
  writeJSON(path_, remoteBusesKey, json(buses));
}

QString AppSettings::windowFrameKey(const std::string& autosaveName) {
  return QStringLiteral("windowFrames/") +
         QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(autosaveName)));
}

std::optional<QByteArray> AppSettings::windowFrame(const std::string& autosaveName) const {
  const QByteArray key = windowFrameKey(autosaveName).toUtf8();
  const auto stored = readJSON(path_, key.constData());
  if (!stored || !stored->is_string()) return std::nullopt;
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(stored->get<std::string>()),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

void AppSettings::storeWindowFrame(const std::string& autosaveName, const QByteArray& frame) const {
  const QByteArray key = windowFrameKey(autosaveName).toUtf8();
  writeJSON(path_, key.constData(), json(frame.toBase64().toStdString()));
}

}  // namespace PellixApp
