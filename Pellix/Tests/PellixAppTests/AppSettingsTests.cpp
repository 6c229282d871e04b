#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "PellixApp/AppSettings.h"

namespace PellixApp {
namespace {

using CANCore::CANMode;

class AppSettingsTest : public ::testing::Test {
 protected:
  QString path() const { return folder_.filePath(QStringLiteral("Pellix.conf")); }
  /// Stores a value the way an older or damaged file might hold it.
  void storeRaw(const char* key, const QVariant& value) {
    QSettings settings(path(), QSettings::IniFormat);
    settings.setValue(QString::fromLatin1(key), value);
  }
  std::string raw(const char* key) {
    QSettings settings(path(), QSettings::IniFormat);
    return settings.value(QString::fromLatin1(key)).toString().toStdString();
  }
  /// A new object on the same file, as a new run of the application reads it.
  AppSettings restarted() const { return AppSettings(path()); }

  QTemporaryDir folder_;
};

TEST_F(AppSettingsTest, NothingStoredReadsAsEmpty) {
  const AppSettings settings(path());
  EXPECT_TRUE(settings.bitrates().empty());
  EXPECT_TRUE(settings.modes().empty());
  EXPECT_TRUE(settings.remoteBuses().empty());
}

TEST_F(AppSettingsTest, ChangesSurviveARestart) {
  const AppSettings settings(path());
  settings.storeBitrate("cnbl0112", 250000);
  settings.storeBitrate("pcan0014", 1000000);
  settings.storeMode("cnbl0112", CANMode::listenOnly);
  const PellixCannelloni::CannelloniConfig connection("10.0.0.9", 20001, PellixCannelloni::CannelloniTransport::udp, 20002);
  const std::vector<PellixBroker::RemoteBusConfig> buses{{"lab", connection}};
  settings.storeRemoteBuses(buses);

  const AppSettings next = restarted();
  EXPECT_EQ(next.bitrates(), (std::map<std::string, std::int64_t>{{"cnbl0112", 250000}, {"pcan0014", 1000000}}));
  EXPECT_EQ(next.modes(), (std::map<std::string, CANMode>{{"cnbl0112", CANMode::listenOnly}}));
  EXPECT_EQ(next.remoteBuses(), buses);
}

TEST_F(AppSettingsTest, ModesKeepOnlyListenOnlyAndLoopbackIsStoredAsNormal) {
  storeRaw(AppSettings::modesKey,
           QStringLiteral(R"({"a":"listenOnly","b":"normal","c":"loopback","d":"listen-only"})"));
  EXPECT_EQ(restarted().modes(), (std::map<std::string, CANMode>{{"a", CANMode::listenOnly}}));

  const AppSettings settings(path());
  settings.storeMode("a", CANMode::normal);  // normal removes the entry
  settings.storeMode("e", CANMode::loopback);
  EXPECT_EQ(raw(AppSettings::modesKey), R"({"b":"normal","c":"loopback","d":"listen-only","e":"normal"})");
  EXPECT_TRUE(restarted().modes().empty());
}

TEST_F(AppSettingsTest, UnreadableSettingsReadAsEmptyAndAreReplacedWholeByTheNextChange) {
  struct Case {
    const char* key;
    QVariant stored;
  };
  const Case cases[] = {
      {AppSettings::bitratesKey, QStringLiteral(R"({"a":500000,"b":"125000"})")},  // one value not an integer
      {AppSettings::bitratesKey, QStringLiteral(R"({"a":500000.5})")},
      {AppSettings::bitratesKey, QStringLiteral(R"([500000])")},  // not an object
      {AppSettings::bitratesKey, QStringLiteral("not json")},
      {AppSettings::bitratesKey, QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")})},  // not text
      {AppSettings::modesKey, QStringLiteral(R"({"a":"listenOnly","b":1})")},
      {AppSettings::remoteBusesKey, QStringLiteral(R"([{"name":"lab"}])")},  // connection missing
      {AppSettings::remoteBusesKey,
       QStringLiteral(R"([{"name":"a","connection":{"host":"h","port":1,"transport":"tcp","localPort":0}},)"
                      R"({"name":"b","connection":{"host":"h","port":"x","transport":"tcp","localPort":0}}])")},
      {AppSettings::remoteBusesKey, QStringLiteral(R"({"name":"lab"})")},
      {AppSettings::remoteBusesKey, QVariant(42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored.toString().toStdString());
    storeRaw(c.key, c.stored);
    const AppSettings settings = restarted();
    EXPECT_TRUE(settings.bitrates().empty());
    EXPECT_TRUE(settings.modes().empty());
    EXPECT_TRUE(settings.remoteBuses().empty());
    QSettings(path(), QSettings::IniFormat).clear();
  }

  storeRaw(AppSettings::bitratesKey, QStringLiteral(R"({"a":500000,"b":"125000"})"));
  restarted().storeBitrate("c", 83333);
  EXPECT_EQ(raw(AppSettings::bitratesKey), R"({"c":83333})");
}

TEST_F(AppSettingsTest, AListThatCannotBeWrittenKeepsTheStoredOne) {
  const AppSettings settings(path());
  PellixCannelloni::CannelloniConfig connection;
  connection.host = "lab";
  settings.storeRemoteBuses({{"ok", connection}});
  const std::string before = raw(AppSettings::remoteBusesKey);
  settings.storeRemoteBuses({{std::string("bad\xff", 4), connection}});
  EXPECT_EQ(raw(AppSettings::remoteBusesKey), before);
}

}  // namespace
}  // namespace PellixApp
