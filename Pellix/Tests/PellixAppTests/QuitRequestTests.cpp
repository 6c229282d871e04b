// A quit the user asks for: the application refreshes its snapshot once and asks only while some
// bus has a subscriber; the answer decides whether it quits.

// The client library before Qt: Qt defines "slots" as a word of its own.
#include "PellixClient/PellixProxyChannel.h"

#include <gtest/gtest.h>

#include "PellixApp/PellixApplication.h"
#include "ServiceRig.h"

namespace PellixApp {
namespace {

using PellixAppTesting::ServiceRig;
using PellixAppTesting::waitUntil;
using PellixBroker::Broker;

TEST(PellixApplication, AUserQuitRefreshesOnceAndAsksOnlyWhileABusHasASubscriber) {
  ServiceRig rig;
  auto options = rig.options();
  const std::string socketPath = options.socketPath;
  PellixApplication pellix(std::move(options));
  ASSERT_TRUE(waitUntil([&] { return !pellix.service().buses().empty(); }));
  int updates = 0;
  pellix.service().onUpdate = [&] { ++updates; };
  int quits = 0;
  pellix.quit = [&] { ++quits; };
  std::vector<std::vector<std::string>> questions;
  bool answer = false;
  pellix.confirmQuit = [&](const QuitConfirmation& question) {
    questions.push_back(question.appLines());
    return answer;
  };
  const auto subscribers = [&] {
    std::int64_t total = 0;
    for (const auto& bus : pellix.service().buses()) total += bus.subscriberCount;
    return total;
  };
  // Asks to quit and waits for the decision.
  const auto requestQuit = [&]() -> std::optional<bool> {
    std::optional<bool> decided;
    const int before = updates;
    pellix.requestQuit([&](bool quitsNow) { decided = quitsNow; });
    if (!waitUntil([&] { return decided.has_value(); })) return std::nullopt;
    EXPECT_EQ(updates, before + 1) << "one refresh before deciding";
    return decided;
  };

  // Nobody attached: quits without asking.
  EXPECT_EQ(requestQuit(), true);
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(quits, 1);

  // A program opens and starts vcan0 after the last poll: the menu's snapshot does not know it
  // yet, the quit's own refresh does.
  CANCore::CANDeviceInfo vcan0;
  vcan0.name = "vcan0";
  vcan0.handle = Broker::virtualHandleBase;
  auto channel = PellixClient::openChannel(vcan0, socketPath, /*autoLaunch=*/false);
  channel->start();
  ASSERT_EQ(subscribers(), 0);

  answer = false;
  EXPECT_EQ(requestQuit(), false);
  ASSERT_EQ(questions.size(), 1u);
  ASSERT_EQ(questions[0].size(), 1u);
  EXPECT_NE(questions[0][0].find("vcan0 (live)"), std::string::npos) << questions[0][0];
  EXPECT_EQ(quits, 1) << "the user chose to stay";
  EXPECT_EQ(subscribers(), 1);

  answer = true;
  EXPECT_EQ(requestQuit(), true);
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(quits, 2);

  // The program leaves: no question again.
  channel->close();
  channel.reset();
  ASSERT_TRUE(ServiceRig::refreshUntil(pellix.service(), [&] { return subscribers() == 0; }));
  EXPECT_EQ(requestQuit(), true);
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(quits, 3);
}

}  // namespace
}  // namespace PellixApp
