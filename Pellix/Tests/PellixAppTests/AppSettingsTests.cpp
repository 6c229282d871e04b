/*
 * Plants settings text in an INI file, reads it through AppSettings, and checks what the getters
 * return and what text the next store writes. In the fixture, storeRaw puts a value in the file,
 * restarted opens it with a new AppSettings object, and raw fetches the text a store left. The
 * loops over damaged values clear that shared file at the end of each case. Unreadable bit rates
 * and modes are left out of the results, while unreadable remote buses come back as entries with a
 * reason. The last tests make stores fail, through unwritable paths and a name that is not valid
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "PellixApp/AppSettings.h"
#include "StoredRemoteBuses.h"

namespace PellixApp {
namespace {

using CANCore::CANMode;
using PellixAppTesting::readableRemoteBuses;

// GoogleTest builds a new fixture object for each test, so a test starts with an empty folder and
// sees nothing that another one stored.
class AppSettingsTest : public ::testing::Test {
 protected:
  QString path() const { return folder_.filePath(QStringLiteral("Pellix.conf")); }
  /// Stores a value the way an older or damaged file might hold it.
  void storeRaw(const char* key, const QVariant& value) {
    // The value goes to disk when this local object is destroyed, so the file is complete once
    // storeRaw returns and an AppSettings made afterwards finds it there.
    QSettings settings(path(), QSettings::IniFormat);
    settings.setValue(QString::fromLatin1(key), value);
  }
  // Reads through QSettings rather than from the file's bytes, so the INI escaping of quotes and
  // commas is undone and the result can be compared with plain JSON text. A key that is not stored
  // gives an empty string.
  std::string raw(const char* key) {
    QSettings settings(path(), QSettings::IniFormat);
    return settings.value(QString::fromLatin1(key)).toString().toStdString();
  }
  /// A new object on the same file, as a new run of the application reads it.
  AppSettings restarted() const { return AppSettings(path()); }

  // Deletes the folder with its contents when the fixture is destroyed. A test that takes write
  // permission away inside it has to give it back first.
  QTemporaryDir folder_;
};

TEST_F(AppSettingsTest, NothingStoredReadsAsEmpty) {
  const AppSettings settings(path());
  EXPECT_TRUE(settings.bitrates().empty());
  EXPECT_TRUE(settings.modes().empty());
  EXPECT_TRUE(readableRemoteBuses(settings).empty());
}

TEST_F(AppSettingsTest, ChangesSurviveARestart) {
  // This object stays alive while the second one reads, so the changes must be in the file as soon
  // as the store functions return, not when the object is destroyed.
  const AppSettings settings(path());
  settings.storeBitrate("cnbl0112", 250000);
  settings.storeBitrate("pcan0014", 1000000);
  settings.storeMode("cnbl0112", CANMode::listenOnly);
  const PellixCannelloni::CannelloniConfig connection("10.0.0.9", 20001, PellixCannelloni::CannelloniTransport::udp, 20002);
  const std::vector<PellixBroker::RemoteBusConfig> buses{{"lab", connection}};
  // The braces build the argument from an iterator range, which converts the plain configurations
  // to the entry type that storeRemoteBuses takes. Entries made this way carry no stored text of
  // their own.
  settings.storeRemoteBuses({buses.begin(), buses.end()});

  const AppSettings next = restarted();
  EXPECT_EQ(next.bitrates(), (std::map<std::string, std::int64_t>{{"cnbl0112", 250000}, {"pcan0014", 1000000}}));
  EXPECT_EQ(next.modes(), (std::map<std::string, CANMode>{{"cnbl0112", CANMode::listenOnly}}));
  // The two ports differ, 20001 and 20002, so a mix-up of port and local port on the way through
  // the file would show here.
  EXPECT_EQ(readableRemoteBuses(next), buses);
}

TEST_F(AppSettingsTest, ModesKeepOnlyListenOnlyAndLoopbackIsStoredAsNormal) {
  storeRaw(AppSettings::modesKey,
           QStringLiteral(R"({"a":"listenOnly","b":"normal","c":"loopback","d":"listen-only"})"));
  // Of the four entries only "a" is reported. "b" and "c" hold modes that are not given back, and
  // "d" is a spelling that is not recognised, so a device missing from the map may still have an
  // entry in the file.
  EXPECT_EQ(restarted().modes(), (std::map<std::string, CANMode>{{"a", CANMode::listenOnly}}));

  const AppSettings settings(path());
  settings.storeMode("a", CANMode::normal);  // normal removes the entry
  // Loopback writes an entry with the text "normal", whereas CANMode::normal takes the entry away.
  // Both read back the same, as a device that modes() does not mention.
  settings.storeMode("e", CANMode::loopback);
  // "c" and "d" keep their stored texts although modes() ignores them: a store touches the entry
  // of its own device and adds a new one at the end.
  EXPECT_EQ(raw(AppSettings::modesKey), R"({"b":"normal","c":"loopback","d":"listen-only","e":"normal"})");
  EXPECT_TRUE(restarted().modes().empty());
}

TEST_F(AppSettingsTest, ASettingThatIsNotADictionaryReadsAsEmptyAndIsReplacedByTheNextChange) {
  // Each case damages one key. The stored value is a QVariant because some cases hold something
  // other than text, such as a string list or the number 42.
  struct Case {
    const char* key;
    QVariant stored;
  };
  const Case cases[] = {
      {AppSettings::bitratesKey, QStringLiteral(R"([500000])")},  // not an object
      {AppSettings::bitratesKey, QStringLiteral("not json")},
      {AppSettings::bitratesKey, QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")})},  // not text
      {AppSettings::modesKey, QStringLiteral(R"("listenOnly")")},
      {AppSettings::remoteBusesKey, QStringLiteral(R"([{"name":"lab"}])")},  // connection missing
      {AppSettings::remoteBusesKey, QStringLiteral(R"({"name":"lab"})")},
      {AppSettings::remoteBusesKey, QVariant(42)},
  };
  for (const auto& c : cases) {
    // A list of two strings has no single string form in QVariant, so the trace of that case shows
    // nothing after the equals sign.
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored.toString().toStdString());
    storeRaw(c.key, c.stored);
    const AppSettings settings = restarted();
    // All three kinds of setting are read whichever key is damaged, which also shows that a bad
    // value under one key does not spill into the others.
    EXPECT_TRUE(settings.bitrates().empty());
    EXPECT_TRUE(settings.modes().empty());
    EXPECT_TRUE(readableRemoteBuses(settings).empty());
    // The temporary object writes the emptied file when it is destroyed at the end of this
    // statement. Without this, the damaged value would still be there for the next case, which may
    // use another key.
    QSettings(path(), QSettings::IniFormat).clear();
  }

  // Text that is not a JSON object has no entries worth keeping, so the store starts a new object:
  // "not json" becomes {"c":83333}. A damaged entry inside a valid object is treated differently
  // and kept.
  storeRaw(AppSettings::bitratesKey, QStringLiteral("not json"));
  restarted().storeBitrate("c", 83333);
  EXPECT_EQ(raw(AppSettings::bitratesKey), R"({"c":83333})");
}

// One bit rate or mode that cannot be read loses no other: the rest are read, and a change
// writes every other entry back exactly as it was stored.
TEST_F(AppSettingsTest, BitRatesAndModesAreReadEntryByEntryAndUnreadableOnesKeptAsStored) {
  // A case goes through four steps: stored is planted, bitrates and modes are what the getters
  // must then return, change is applied through a new object, and written is the exact text
  // expected afterwards.
  struct Case {
    const char* key;
    std::string stored;
    std::map<std::string, std::int64_t> bitrates;
    std::map<std::string, CANMode> modes;
    std::function<void(const AppSettings&)> change;
    std::string written;
  };
  // The inner lambda copies the device name and rate, because it is kept in the table and called
  // long after the parameters of this helper are gone.
  const auto rate = [](std::string device, std::int64_t bitsPerSecond) {
    return [=](const AppSettings& settings) { settings.storeBitrate(device, bitsPerSecond); };
  };
  const auto mode = [](std::string device, CANMode value) {
    return [=](const AppSettings& settings) { settings.storeMode(device, value); };
  };
  // In the second case 500000.5 is not whole, "y" is an object and "z" does not fit 64 bits, so
  // only "a" is read. Storing 1000000 for "a" drops its old entry and appends the new one, while
  // the others keep their inner spacing, as in "x": 500000.5, and lose just the spaces around
  // them. In the third, 18446744073709551615 is above the signed 64-bit maximum and is skipped,
  // while -5 fits and is returned without a range check.
  const Case cases[] = {
      {AppSettings::bitratesKey, R"({"a":500000,"b":"125000"})", {{"a", 500000}}, {}, rate("c", 83333),
       R"({"a":500000,"b":"125000","c":83333})"},
      {AppSettings::bitratesKey, R"({ "x": 500000.5, "a" : 250000 ,"y":{"k":[1,"]"]}, "z": 123456789012345678901234 })",
       {{"a", 250000}}, {}, rate("a", 1000000),
       R"({"x": 500000.5,"y":{"k":[1,"]"]},"z": 123456789012345678901234,"a":1000000})"},
      {AppSettings::bitratesKey, R"({"a":18446744073709551615,"b\"":-5})", {{"b\"", -5}}, {}, rate("b\"", 10000),
       R"({"a":18446744073709551615,"b\"":10000})"},
      {AppSettings::modesKey, R"({"a":"listenOnly","b":1,"c":null})", {}, {{"a", CANMode::listenOnly}},
       mode("d", CANMode::listenOnly), R"({"a":"listenOnly","b":1,"c":null,"d":"listenOnly"})"},
      {AppSettings::modesKey, R"({"a" :"listenOnly", "b":[1]})", {}, {{"a", CANMode::listenOnly}},
       mode("a", CANMode::normal), R"({"b":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    storeRaw(c.key, QString::fromStdString(c.stored));
    // Both getters are compared in each case. The one whose key was not planted must give an empty
    // map, as the empty braces in the table say.
    EXPECT_EQ(restarted().bitrates(), c.bitrates);
    EXPECT_EQ(restarted().modes(), c.modes);
    c.change(restarted());
    EXPECT_EQ(raw(c.key), c.written);
    QSettings(path(), QSettings::IniFormat).clear();
  }
}

TEST_F(AppSettingsTest, RemoteBusEntriesAreReadOneByOneAndUnreadableOnesKeptAsStored) {
  using PellixBroker::RemoteBusConfig;
  using PellixBroker::StoredRemoteBus;
  using Transport = PellixCannelloni::CannelloniTransport;
  // The sound entry that comes first in each list. It has to be read normally whatever is wrong
  // with the entry after it.
  const std::string good = R"({"name":"good","connection":{"host":"h","port":1,"transport":"tcp","localPort":0}})";
  const RemoteBusConfig goodBus("good", {"h", 1, Transport::tcp, 0});
  struct Case {
    std::string entry;  // a second entry, as a hand-edited file holds it
    RemoteBusConfig readable;
    std::string reason;
  };
  // The reason quotes a bad value as it is spelled in the file, so a local port of -1.0 is not
  // shortened to -1. In the case where both name and host are not text, the reason speaks of the
  // name alone.
  const Case cases[] = {
      {R"({ "name": "b", "connection": {"host":"h","port":"abc","transport":"udp","localPort":0} })",
       RemoteBusConfig("b", {"h", 20000, Transport::udp, 0}), R"(port "abc" is not a port number)"},
      {R"({"name":"b","connection":{"host":"h","port":1.5,"transport":"tcp","localPort":0}})",
       RemoteBusConfig("b", {"h", 20000, Transport::tcp, 0}), "port 1.5 is not a port number"},
      {R"({"name":"b","connection":{"host":"h","transport":"tcp","localPort":0}})",
       RemoteBusConfig("b", {"h", 20000, Transport::tcp, 0}), "the port is missing"},
      {R"({"name":"b","connection":{"host":"h","port":18446744073709551615,"transport":"tcp","localPort":0}})",
       RemoteBusConfig("b", {"h", 20000, Transport::tcp, 0}), "port 18446744073709551615 is not a port number"},
      {R"({"name":"b","connection":{"host":"h","port":2,"transport":"tcp","localPort":-1.0}})",
       RemoteBusConfig("b", {"h", 2, Transport::tcp, 20000}), "local port -1.0 is not a port number"},
      {R"({"name":"b","connection":{"host":"h","port":2,"transport":"can","localPort":0}})",
       RemoteBusConfig("b", {"h", 2, Transport::udp, 0}), R"(transport "can" is not "udp" or "tcp")"},
      {R"({"name":7,"connection":{"host":["x"],"port":2,"transport":"tcp","localPort":0}})",
       RemoteBusConfig("", {"", 2, Transport::tcp, 0}), "the name is missing or not text"},
      {R"({"name":"b"})", RemoteBusConfig("b", {}), "the connection is missing"},
      {R"(["b", {"c": "]"}])", RemoteBusConfig(), "the entry is not a remote bus"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.entry);
    // The spaces and the line break around the entries belong to the list, not to them. The
    // comparisons with good and testCase.entry below fail if any of it is taken into an entry.
    const std::string list = "[ " + good + " ,\n  " + testCase.entry + "\n]";
    storeRaw(AppSettings::remoteBusesKey, QString::fromStdString(list));
    const AppSettings settings = restarted();
    EXPECT_EQ(readableRemoteBuses(settings), std::vector<RemoteBusConfig>{goodBus});
    const auto entries = settings.storedRemoteBuses();
    // Stops the test here if the count is wrong, because the next lines index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], StoredRemoteBus(goodBus, good));
    EXPECT_EQ(entries[1], StoredRemoteBus(testCase.readable, testCase.entry, testCase.reason));
    // The next change keeps the unreadable entry byte for byte.
    const RemoteBusConfig added("new", {"n", 3, Transport::tcp, 0});
    // The unreadable entry moves from second to third place and is passed without its reason.
    // Order is the caller's choice, and the stored text alone is enough to write the entry back.
    settings.storeRemoteBuses({goodBus, added, StoredRemoteBus(testCase.readable, testCase.entry)});
    EXPECT_EQ(raw(AppSettings::remoteBusesKey),
              "[" + StoredRemoteBus(goodBus).text() + "," + StoredRemoteBus(added).text() + "," + testCase.entry + "]");
    // The rewritten list must itself be readable: the two sound buses come back in their new order
    // and the damaged one is still held back.
    EXPECT_EQ(readableRemoteBuses(restarted()), (std::vector<RemoteBusConfig>{goodBus, added}));
    QSettings(path(), QSettings::IniFormat).clear();
  }
}

// Quotes and backslashes inside stored texts do not end a text early: each entry is read back,
// and written back, exactly as it was stored.
TEST_F(AppSettingsTest, StoredTextsWithEscapedQuotesAndBackslashesAreReadBackExactly) {
  using PellixBroker::RemoteBusConfig;
  using PellixBroker::StoredRemoteBus;
  using Transport = PellixCannelloni::CannelloniTransport;
  struct Case {
    std::string entry;
    RemoteBusConfig readable;
    // Empty for an entry that can be read. The entry with a bad port has a reason even though its
    // name and host are recovered.
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      // An escaped quote followed by what would close the entry and the list.
      {R"({ "name": "a\"}, ]", "connection": {"host": "h", "port": 1, "transport": "tcp", "localPort": 0} })",
       RemoteBusConfig("a\"}, ]", {"h", 1, Transport::tcp, 0}), std::nullopt},
      // A backslash at the end of a text: the quote after it closes the text.
      {R"({ "name": "b\\", "connection": {"host": "h\\\"", "port": 2, "transport": "udp", "localPort": 3} })",
       RemoteBusConfig("b\\", {"h\\\"", 2, Transport::udp, 3}), std::nullopt},
      // Kept as stored because it cannot be read; its texts hold both.
      {R"({ "name": "c\\\",", "connection": {"host": "[\"", "port": "x\\", "transport": "tcp", "localPort": 0} })",
       RemoteBusConfig("c\\\",", {"[\"", 20000, Transport::tcp, 0}), R"(port "x\\" is not a port number)"},
  };
  // Placed after the entry under test, so a scan that ends a text too early or too late there
  // would also spoil this one.
  const std::string last = R"({"name":"z","connection":{"host":"z","port":9,"transport":"tcp","localPort":0}})";
  const RemoteBusConfig lastBus("z", {"z", 9, Transport::tcp, 0});
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.entry);
    storeRaw(AppSettings::remoteBusesKey, QString::fromStdString("[" + testCase.entry + " , " + last + "]"));
    const auto entries = restarted().storedRemoteBuses();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], StoredRemoteBus(testCase.readable, testCase.entry, testCase.reason));
    EXPECT_EQ(entries[1], StoredRemoteBus(lastBus, last));
    // The entries go back just as they were read, so the list must come out the same but for the
    // separator, where " , " turns into a plain comma.
    restarted().storeRemoteBuses(entries);
    EXPECT_EQ(raw(AppSettings::remoteBusesKey), "[" + testCase.entry + "," + last + "]");
    QSettings(path(), QSettings::IniFormat).clear();
  }
}

TEST_F(AppSettingsTest, AStoredRemoteBusListThatIsNotAListIsKeptAsOneEntry) {
  using PellixBroker::StoredRemoteBus;
  const std::string reason = "the stored list of remote buses cannot be read";
  const PellixBroker::RemoteBusConfig added("new", {"n", 3, PellixCannelloni::CannelloniTransport::tcp, 0});
  struct Case {
    std::string stored;
    // A stored value that is valid JSON goes into the new list as it is. Other text, such as not
    // json, is wrapped as a JSON string, since the list could not be parsed again if it were put
    // in bare.
    std::string written;  // as an element of the next list
  };
  const Case cases[] = {
      {R"({"name":"lab"})", R"({"name":"lab"})"},
      {"not json", R"("not json")"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.stored);
    storeRaw(AppSettings::remoteBusesKey, QString::fromStdString(testCase.stored));
    const auto entries = restarted().storedRemoteBuses();
    ASSERT_EQ(entries.size(), 1u);
    // Nothing of the value is interpreted, not even the name "lab" in the first case: the
    // configuration is a default one, and the whole stored text is kept beside the reason.
    EXPECT_EQ(entries[0], StoredRemoteBus({}, testCase.stored, reason));
    restarted().storeRemoteBuses({added, StoredRemoteBus({}, testCase.stored)});
    EXPECT_EQ(raw(AppSettings::remoteBusesKey), "[" + StoredRemoteBus(added).text() + "," + testCase.written + "]");
    QSettings(path(), QSettings::IniFormat).clear();
  }
}

// A settings file that cannot be written says why, from each store function, naming what the user
// has to change: the file, or the folder in which it is written anew, or the nearest folder there
// is when its own folder is not made yet, or a file that stands where one of those folders should
// be. A change that is written says nothing.
TEST_F(AppSettingsTest, EveryStoreSaysWhyTheFileCouldNotBeWritten) {
  const auto shown = [&](const char* name) { return folder_.filePath(QString::fromLatin1(name)).toStdString(); };
  // Read and execute permission stay, so the folder can be entered and paths in it looked up,
  // while nothing can be created there. The checks are EXPECT because the fatal ASSERT macros
  // cannot be used in a function that returns a value.
  const auto readOnlyFolder = [&](const char* name) {
    const QString folder = folder_.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    return folder;
  };
  // A file named `name` where a folder on the way to the settings file (`name` + `below`) should be.
  const auto fileInTheWay = [&](const char* name, const char* below) {
    // Opening for writing creates the file. It is closed when this object goes out of scope and
    // stays on disk as the obstacle.
    QFile file(folder_.filePath(QString::fromLatin1(name)));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    return file.fileName() + QString::fromLatin1(below);
  };
  struct Case {
    const char* name;
    // A function, so that files and permissions are set up when the case runs and not while the
    // table is built. A skipped case then leaves nothing behind.
    std::function<QString()> prepare;  // the settings path
    std::string problem;
    bool needsPermissions;  // root writes whatever the permissions say
  };
  const Case cases[] = {
      {"folder is a file", [&] { return fileInTheWay("blocker", "/Pellix.ini"); },
       "the file " + shown("blocker") + " is in the way (Not a directory)", false},
      {"read-only file",
       [&] {
         const QString file = folder_.filePath(QStringLiteral("ro.ini"));
         // Also creates the file at path(), which a later case copies. That case depends on this
         // one having run before it.
         storeRaw(AppSettings::bitratesKey, QStringLiteral(R"({"a":1})"));
         EXPECT_TRUE(QFile::copy(path(), file));
         EXPECT_TRUE(QFile::setPermissions(file, QFileDevice::ReadOwner));
         return file;
       },
       shown("ro.ini") + " cannot be written (Permission denied)", true},
      {"read-only folder", [&] { return readOnlyFolder("ro") + QStringLiteral("/Pellix.ini"); },
       "the folder " + shown("ro") + " cannot be written (Permission denied)", true},
      // The file is written by replacing it, which its folder must allow.
      {"writable file in a read-only folder",
       [&] {
         const QString sub = folder_.filePath(QStringLiteral("ro-with-file"));
         EXPECT_TRUE(QDir().mkpath(sub));
         const QString file = sub + QStringLiteral("/Pellix.ini");
         EXPECT_TRUE(QFile::copy(path(), file));
         EXPECT_TRUE(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
         // Write permission is taken away last, because the copy above could not be made in a
         // folder that is already read-only. The folder exists by now, which mkpath accepts.
         readOnlyFolder("ro-with-file");
         return file;
       },
       "the folder " + shown("ro-with-file") + " cannot be written (Permission denied)", true},
      // The settings folder is made with the first change; where it cannot be, the folder that
      // keeps it from being made is named, not the file that is not there.
      {"settings folder not made yet, in a read-only folder",
       [&] { return readOnlyFolder("ro-config") + QStringLiteral("/larkmoor/Pellix.ini"); },
       "the folder " + shown("ro-config") + " cannot be written (Permission denied)", true},
      {"settings folder and its folder not made yet, in a read-only folder",
       [&] { return readOnlyFolder("ro-home") + QStringLiteral("/.config/larkmoor/Pellix.ini"); },
       "the folder " + shown("ro-home") + " cannot be written (Permission denied)", true},
      // Nor where a file stands in the way of the folder it would be made in.
      {"settings folder not made yet, under a file", [&] { return fileInTheWay("config", "/larkmoor/Pellix.ini"); },
       "the file " + shown("config") + " is in the way (Not a directory)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsPermissions && ::geteuid() == 0) continue;
    // The four stores share this object and path, and must give the same message. A failed store
    // may not leave anything behind, such as a half-made folder, that changes the answer of the
    // next.
    const AppSettings settings(c.prepare());
    EXPECT_EQ(settings.storeBitrate("a", 500000), c.problem);
    EXPECT_EQ(settings.storeMode("a", CANMode::listenOnly), c.problem);
    EXPECT_EQ(settings.storeRemoteBuses({PellixBroker::RemoteBusConfig("lab", {})}), c.problem);
    EXPECT_EQ(settings.storeWindowFrame("diagnostics-a", {QRect(10, 20, 560, 500), true}), c.problem);
  }
  // Entries cannot be deleted from a folder without write permission, so it is restored before
  // folder_ is cleaned up. Run as root, the cases were skipped and these names do not exist; the
  // result is ignored for that reason too.
  for (const char* writable : {"ro", "ro.ini", "ro-with-file", "ro-config", "ro-home"})
    QFile::setPermissions(folder_.filePath(QString::fromLatin1(writable)),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  // The same four calls on a path that can be written give no message, so the problems above come
  // from the paths and not from the values.
  const AppSettings settings(path());
  EXPECT_EQ(settings.storeBitrate("a", 500000), std::nullopt);
  EXPECT_EQ(settings.storeMode("a", CANMode::listenOnly), std::nullopt);
  EXPECT_EQ(settings.storeRemoteBuses({PellixBroker::RemoteBusConfig("lab", {})}), std::nullopt);
  EXPECT_EQ(settings.storeWindowFrame("diagnostics-a", {QRect(10, 20, 560, 500), true}), std::nullopt);
}

TEST_F(AppSettingsTest, AListThatCannotBeWrittenKeepsTheStoredOne) {
  const AppSettings settings(path());
  PellixCannelloni::CannelloniConfig connection;
  connection.host = "lab";
  settings.storeRemoteBuses({PellixBroker::RemoteBusConfig("ok", connection)});
  const std::string before = raw(AppSettings::remoteBusesKey);
  // The byte 0xff cannot occur in UTF-8, so this name has no valid JSON text. The length 4 covers
  // the three letters and that byte.
  settings.storeRemoteBuses({PellixBroker::RemoteBusConfig(std::string("bad\xff", 4), connection)});
  // The earlier list must survive unchanged: one bad name may neither empty the setting nor leave
  // part of the new list in it.
  EXPECT_EQ(raw(AppSettings::remoteBusesKey), before);
}

}  // namespace
}  // namespace PellixApp
