/*
 * Pins down the JSON form of a cannelloni configuration, the texts built from it and from a link
 * loss, and the box that keeps the reason a link ended. The configuration tests send JSON through
 * nlohmann's conversion and compare the result with a value built directly: odd port numbers pass,
 * while missing keys and wrong types throw. The box tests check that the first write wins, on one
 * thread and then with eight.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "PellixCannelloni/CannelloniConfig.h"
#include "PellixCannelloni/CannelloniLinkLoss.h"

namespace {

using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniLinkLoss;
using PellixCannelloni::CannelloniTransport;
using PellixCannelloni::LinkLossBox;

TEST(CannelloniConfig, JsonRoundTrip) {
  auto json = nlohmann::json::parse(R"({"host":"h","port":20000,"transport":"tcp","localPort":20000})");
  auto config = json.get<CannelloniConfig>();
  EXPECT_EQ(config, CannelloniConfig("h", 20000, CannelloniTransport::tcp, 20000));
  // The size check shows that just the four keys are written. The round trip alone would miss a
  // surplus key, because decoding ignores those.
  nlohmann::json encoded = config;
  EXPECT_EQ(encoded.size(), 4u);
  EXPECT_EQ(encoded.get<CannelloniConfig>(), config);
  EXPECT_EQ(encoded["transport"], "tcp");
}

TEST(CannelloniConfig, PortsAreStoredUnchanged) {
  // Decoding does not judge the range of a port: 70000 and -1 come through as they are, and the
  // largest 64-bit value shows that nothing narrows them on the way.
  for (std::int64_t port : {70000LL, -1LL, 0LL, 9223372036854775807LL}) {
    nlohmann::json json = {{"host", "h"}, {"port", port}, {"transport", "udp"}, {"localPort", port}};
    auto config = json.get<CannelloniConfig>();
    EXPECT_EQ(config.port, port);
    EXPECT_EQ(config.localPort, port);
  }
}

TEST(CannelloniConfig, ExtraKeysAreIgnored) {
  auto json = nlohmann::json::parse(R"({"host":"h","port":1,"transport":"udp","localPort":2,"name":"x"})");
  EXPECT_EQ(json.get<CannelloniConfig>(), CannelloniConfig("h", 1, CannelloniTransport::udp, 2));
}

TEST(CannelloniConfig, InvalidJsonIsRefused) {
  // Each row breaks one rule. Two need more than nlohmann's own number conversion, which would
  // turn 20000.5 into 20000 and 18446744073709551615 into -1 without throwing.
  const char* cases[] = {
      R"({"host":"h","port":20000,"transport":"tcp"})",
      R"({"host":"h","port":20000,"transport":"UDP","localPort":1})",
      R"({"host":"h","port":"20000","transport":"udp","localPort":1})",
      R"({"host":"h","port":20000.5,"transport":"udp","localPort":1})",
      R"({"host":"h","port":18446744073709551615,"transport":"udp","localPort":1})",
      R"({"host":7,"port":1,"transport":"udp","localPort":1})",
      R"({"host":"h","port":1,"transport":null,"localPort":1})",
      R"(["h",1,"udp",1])",
  };
  for (const char* text : cases) {
    // Parsing stays outside EXPECT_THROW, so each text must be valid JSON and the exception can
    // come only from the conversion.
    auto json = nlohmann::json::parse(text);
    EXPECT_THROW(json.get<CannelloniConfig>(), nlohmann::json::exception) << text;
  }
}

TEST(CannelloniConfig, TransportRawValues) {
  EXPECT_EQ(PellixCannelloni::rawValue(CannelloniTransport::udp), "udp");
  EXPECT_EQ(PellixCannelloni::rawValue(CannelloniTransport::tcp), "tcp");
  EXPECT_EQ(PellixCannelloni::transportFromRawValue("tcp"), CannelloniTransport::tcp);
  EXPECT_FALSE(PellixCannelloni::transportFromRawValue("TCP").has_value());
  EXPECT_EQ(PellixCannelloni::allCannelloniTransports[0], CannelloniTransport::udp);
}

TEST(CannelloniConfig, HostWithPortAndDisplayName) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* text;
  };
  // A host with colons gets brackets unless it already has them: "::1" with port 1 would otherwise
  // read "::1:1", which is itself an IPv6 address.
  for (auto c : std::vector<Case>{{"::1", 1, "[::1]:1"},
                                  {"[::1]", 1, "[::1]:1"},
                                  {"fe80::1", 20000, "[fe80::1]:20000"},
                                  {"example", 20000, "example:20000"},
                                  {"10.0.0.7", -5, "10.0.0.7:-5"}}) {
    EXPECT_EQ(CannelloniConfig(c.host, c.port, CannelloniTransport::udp, 1).hostWithPort(), c.text);
  }
  EXPECT_EQ(CannelloniConfig("pi", 20000, CannelloniTransport::udp, 1).displayName(), "pi:20000 \u00B7 udp");
  EXPECT_EQ(CannelloniConfig::defaultPort, 20000);
}

TEST(CannelloniLinkLoss, Descriptions) {
  EXPECT_EQ(CannelloniLinkLoss::failed("Connection reset by peer").description(), "Connection reset by peer");
  EXPECT_EQ(CannelloniLinkLoss::failed("network path went away").description(), "network path went away");
  EXPECT_EQ(CannelloniLinkLoss::peerClosed().description(), "peer closed the connection");
  EXPECT_EQ(CannelloniLinkLoss::pathLost().description(), "network path went away");
  EXPECT_EQ(CannelloniLinkLoss::malformedStream().description(), "peer sent a frame that couldn\u2019t be decoded");
  EXPECT_EQ(CannelloniLinkLoss::localNetworkDenied().description(),
            "Local network access denied \u2014 allow Pellix under this machine\u2019s firewall settings");
}

TEST(LinkLossBox, FirstReasonWins) {
  LinkLossBox box;
  EXPECT_FALSE(box.value().has_value());
  EXPECT_TRUE(box.record(CannelloniLinkLoss::peerClosed()));
  // The result tells whether this call stored its reason; a later reason is dropped, not queued.
  EXPECT_FALSE(box.record(CannelloniLinkLoss::failed("later")));
  EXPECT_EQ(box.value(), CannelloniLinkLoss::peerClosed());
}

TEST(LinkLossBox, ConcurrentWritersKeepExactlyOne) {
  LinkLossBox box;
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The box
    // and the counter can be captured by reference, since every thread is joined before they are
    // read or destroyed.
    threads.emplace_back([&, i] {
      if (box.record(CannelloniLinkLoss::failed(std::to_string(i)))) ++stored;
      (void)box.value();
    });
  }
  for (auto& thread : threads) thread.join();
  // Which of the eight reasons wins depends on scheduling, so only the number of successful writes
  // and the presence of a value are checked.
  EXPECT_EQ(stored.load(), 1);
  EXPECT_TRUE(box.value().has_value());
}

}  // namespace
