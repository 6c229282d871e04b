// The broker's face to client programs: watchers, subscriptions, transmitting, statistics and
// the fan-out of everything a bus produces.

#include "CANCore/CANChannel.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/ModuleText.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixBroker {

using CANCore::CANError;
using detail::onStrand;
using Message = PellixProtocol::PellixMessage;

// --- Public entry points ------------------------------------------------------------------------

asio::awaitable<void> Broker::watchDevices(EndpointPtr endpoint) {
  // addWatcher does the work. The lambda holds shared_from_this(), so the broker outlives the hop
  // onto the strand even if the caller lets go of it meanwhile; the entry points below do the
  // same.
  return onStrand<void>(strand_, [self = shared_from_this(), endpoint = std::move(endpoint)]() -> asio::awaitable<void> {
    self->addWatcher(endpoint);
    co_return;
  });
}

// The outcome reaches the client as a message on its endpoint: the bus mode when the subscription
// is made, deviceNotFound when it is refused. Finishing without an exception therefore says
// nothing about whether the channel opened. Frames start to flow after a separate start().
asio::awaitable<void> Broker::openChannel(std::uint64_t handle, EndpointPtr endpoint, bool echoesOwnSends) {
  return onStrand<void>(strand_,
                        [self = shared_from_this(), handle, endpoint = std::move(endpoint), echoesOwnSends]() -> asio::awaitable<void> {
                          self->subscribe(handle, endpoint, echoesOwnSends);
                          co_return;
                        });
}

// throw_if_cancelled(false) keeps a cancelled caller from making the awaits in here throw.
// startBusFor changes `started` before it waits and has to undo that on failure, so it must reach
// its end rather than unwind half way.
asio::awaitable<void> Broker::start(EndpointPtr endpoint) {
  return onStrand<void>(strand_, [self = shared_from_this(), endpoint = std::move(endpoint)]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await self->startBusFor(endpoint);
  });
}

asio::awaitable<void> Broker::stop(EndpointPtr endpoint) {
  return onStrand<void>(strand_, [self = shared_from_this(), endpoint = std::move(endpoint)]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await self->stopBusFor(endpoint);
  });
}

// The frame is copied into the lambda's own state, so the caller's buffer may go as soon as the
// call returns. A frame that cannot be sent is answered with an Error message to the endpoint.
asio::awaitable<void> Broker::send(EndpointPtr endpoint, CANCore::CANFrame frame, CANCore::CANSendOptions options) {
  return onStrand<void>(strand_, [self = shared_from_this(), endpoint = std::move(endpoint), frame = std::move(frame),
                                  options]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await self->transmit(endpoint, frame, options);
  });
}

asio::awaitable<void> Broker::reportTransmitOverrun(EndpointPtr endpoint) {
  return onStrand<void>(strand_, [self = shared_from_this(), endpoint = std::move(endpoint)]() -> asio::awaitable<void> {
    self->deliverTransmitOverrunNotice(endpoint);
    co_return;
  });
}

// The lambda is mutable so that the filter list can be moved out of it; in a const lambda the
// second move would quietly be a copy.
asio::awaitable<void> Broker::setFilters(EndpointPtr endpoint, std::vector<CANCore::CANFilter> filters) {
  return onStrand<void>(strand_, [self = shared_from_this(), endpoint = std::move(endpoint),
                                  filters = std::move(filters)]() mutable -> asio::awaitable<void> {
    self->replaceFilters(endpoint, std::move(filters));
    co_return;
  });
}

asio::awaitable<void> Broker::requestStatistics(EndpointPtr endpoint) {
  return onStrand<void>(strand_, [self = shared_from_this(), endpoint = std::move(endpoint)]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await self->answerStatistics(endpoint);
  });
}

asio::awaitable<void> Broker::closeSubscription(EndpointPtr endpoint) {
  return onStrand<void>(strand_, [self = shared_from_this(), endpoint = std::move(endpoint)]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await self->unsubscribe(endpoint);
  });
}

// The synchronous steps come first: the watcher entry goes and the transmitter is marked as ended
// before unsubscribe may suspend. While the bus is being moved, other strand work already sees a
// connection that watches nothing and must be introduced anew.
asio::awaitable<void> Broker::connectionClosed(EndpointPtr endpoint) {
  return onStrand<void>(strand_, [self = shared_from_this(), endpoint = std::move(endpoint)]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    self->watchers_.erase(endpoint->id());
    self->forgetTransmitter(endpoint->transmitterID());
    co_await self->unsubscribe(endpoint);
  });
}

// --- Watchers and subscriptions -----------------------------------------------------------------

bool Broker::visibleToWatchers(const SharedBus& bus) const {
  return reachability_.isVisible(bus);
}

// Registering and listing happen in one strand turn with no suspension, so no arrival or departure
// falls between the two. Watching again with the same endpoint replaces its entry and sends the
// present list once more.
void Broker::addWatcher(const EndpointPtr& endpoint) {
  watchers_[endpoint->id()] = endpoint;
  for (const auto& bus : orderedBuses())
    if (visibleToWatchers(*bus)) endpoint->deliver(Message::DeviceEvent{CANCore::CANDeviceEvent::connected(bus->info)});
}

// Null means that the endpoint has no subscription at present; callers test for it before they
// look up the bus.
SubscriptionPtr Broker::subscriptionOf(const EndpointPtr& endpoint) const {
  auto it = subscriptions_.find(endpoint->id());
  return it == subscriptions_.end() ? nullptr : it->second;
}

// Takes the subscription out of both maps and returns its bus, or null when the bus is no longer
// in the table. The pointer is compared as well as the id: if the endpoint has subscribed anew
// meanwhile, the newer entry under the same id stays. The bus itself is not touched; the caller
// decides whether to reconcile it.
SharedBusPtr Broker::detachSubscription(const SubscriptionPtr& subscription) {
  const std::uint64_t id = subscription->endpoint->id();
  if (auto it = subscriptions_.find(id); it != subscriptions_.end() && it->second == subscription) subscriptions_.erase(it);
  auto bus = findBus(subscription->busHandle);
  if (!bus) return nullptr;
  if (auto it = bus->subscriptions.find(id); it != bus->subscriptions.end() && it->second == subscription)
    bus->subscriptions.erase(it);
  return bus;
}

// The synchronous counterpart of unsubscribe, for subscribe, which cannot wait. The bus is
// reconciled in a later strand turn, and just when this client had started it, as a client that
// had not started it put no demand on it.
void Broker::dropSubscription(const SubscriptionPtr& subscription) {
  auto bus = detachSubscription(subscription);
  if (bus && bus->kind != BusKind::virtualBus && subscription->started) {
    // The broker and the bus are passed as parameters, not captured: parameters are kept in the
    // coroutine's frame, while captures would die with the temporary lambda before the coroutine
    // runs.
    spawn([](std::shared_ptr<Broker> self, SharedBusPtr b) -> asio::awaitable<void> {
      co_await self->reconcile(std::move(b));
    }(shared_from_this(), bus));
  }
}

void Broker::subscribe(std::uint64_t handle, const EndpointPtr& endpoint, bool echoesOwnSends) {
  auto bus = findBus(handle);
  // A remote bus known to be unreachable is refused with the same error as an unknown handle. The
  // check stands before the old subscription is dropped, so a refused request leaves the client's
  // present subscription as it was.
  if (!bus || (bus->kind == BusKind::remote && reachability_.effectiveReachability(*bus).isUnreachable())) {
    endpoint->deliver(Message::Error{CANError::deviceNotFound()});
    return;
  }
  // One subscription per endpoint: an earlier one is closed first, on its own bus too.
  if (auto previous = subscriptionOf(endpoint)) dropSubscription(previous);
  // One object goes into both maps: subscriptions_ finds it by endpoint for requests, the bus's
  // own map finds it for fan-out. They must change together, which detachSubscription sees to on
  // the way out.
  auto subscription = std::make_shared<Subscription>(endpoint, handle, echoesOwnSends);
  subscriptions_[endpoint->id()] = subscription;
  bus->subscriptions[endpoint->id()] = subscription;
  // Compared after the subscription is in place, since a new subscriber can change what the bus
  // advertises. With nothing changed, the newcomer alone needs the mode message.
  if (advertisement(*bus) == bus->advertisedRate)
    endpoint->deliver(busModeMessage(*bus));
  else
    notifyBusMode(*bus);
}

// Answers with exactly one message on each normal path: Ok when the bus is open, or an Error. On a
// virtual bus the start succeeds at once; on other kinds it depends on what reconcile achieves.
asio::awaitable<void> Broker::startBusFor(EndpointPtr endpoint) {
  auto subscription = subscriptionOf(endpoint);
  auto bus = subscription ? findBus(subscription->busHandle) : nullptr;
  if (!bus) {
    endpoint->deliver(Message::Error{CANError::deviceNotFound()});
    co_return;
  }
  if (bus->kind == BusKind::virtualBus) {
    // The first start settles an unset rate and mode. Later starts find a rate and leave both
    // alone, so a second client cannot reset a bus in use.
    if (!bus->bitrate) {
      CANCore::CANBitrate rate;
      rate.bitsPerSecond = PellixProtocol::PellixConstants::defaultBitsPerSecond;
      bus->bitrate = rate;
      bus->mode = CANCore::CANMode::normal;
    }
    // Set before the hook runs, as fanOut skips subscriptions that are not started and this client
    // would miss whatever the hook puts on the bus at once.
    subscription->started = true;
    if (bus->onClientStart) bus->onClientStart();
    endpoint->deliver(Message::Ok{});
    co_return;
  }
  // The wish is recorded first and the bus is then brought in line with it. If that fails, the
  // lines below take the wish back and reconcile again, so that a client told of a failure does
  // not go on holding the bus.
  subscription->started = true;
  auto error = co_await reconcile(bus);
  // No error is not enough for an Ok: during the wait the bus may have been removed or gone off
  // again, and both are asked afresh here.
  if (!error && isCurrent(bus) && bus->onBus) {
    endpoint->deliver(Message::Ok{});
    co_return;
  }
  // Failed, or the bus went away meanwhile: never an ok for a bus that is not open.
  const CANError failure = error ? *error : CANError::disconnected();
  subscription->started = false;
  // A bus that has left the table is left to its teardown; reconciling it here would work on a bus
  // that is being closed.
  if (isCurrent(bus)) co_await reconcile(bus);
  endpoint->deliver(Message::Error{failure});
}

// Stopping keeps the subscription in both maps, so a later start needs no new openChannel and the
// filters stay. The client gets no reply from here, and without a subscription nothing happens.
asio::awaitable<void> Broker::stopBusFor(EndpointPtr endpoint) {
  auto subscription = subscriptionOf(endpoint);
  if (!subscription) co_return;
  subscription->started = false;
  if (auto bus = findBus(subscription->busHandle)) co_await reconcile(bus);
}

// Unlike dropSubscription this waits for the reconcile, so the bus has been adjusted to the
// client's absence by the time the call returns. Repeating it is harmless: the second call finds
// no subscription.
asio::awaitable<void> Broker::unsubscribe(EndpointPtr endpoint) {
  auto subscription = subscriptionOf(endpoint);
  if (!subscription) co_return;
  auto bus = detachSubscription(subscription);
  if (bus && bus->kind != BusKind::virtualBus) co_await reconcile(bus);
}

// Every subscription is in `subscriptions_`, whichever bus it is on, so this reaches the
// subscribers of every bus the connection ever sent on. Once per connection, never per frame.
// The entry keeps its place among the newest, as the client keeps the name.
void Broker::forgetTransmitter(std::uint32_t transmitterID) {
  // Marks the entry rather than erasing it. transmit reads the mark, and if the same ID sends
  // again, each subscriber that can take introductions gets a new one before the frame.
  for (const auto& [id, subscription] : subscriptions_)
    if (auto* heard = subscription->announcedTransmitters.find(transmitterID)) heard->connectionEnded = true;
}

// The new list replaces the old one as a whole and applies from the next frame fanOut checks.
// Filters belong to the subscription: sent before one exists they are dropped, and a new
// subscription does not inherit them.
void Broker::replaceFilters(const EndpointPtr& endpoint, std::vector<CANCore::CANFilter> filters) {
  if (auto subscription = subscriptionOf(endpoint)) subscription->filter.set(std::move(filters));
}

// --- Transmitting -------------------------------------------------------------------------------

asio::awaitable<void> Broker::transmit(EndpointPtr endpoint, CANCore::CANFrame frame, CANCore::CANSendOptions options) {
  // The checks run from the general to the particular: no bus, not started, listen-only, not open.
  // Each refusal sends the client one Error. A frame that goes out brings no reply, so the sender
  // must not wait for an Ok.
  auto subscription = subscriptionOf(endpoint);
  auto bus = subscription ? findBus(subscription->busHandle) : nullptr;
  if (!bus) {
    endpoint->deliver(Message::Error{CANError::deviceNotFound()});
    co_return;
  }
  if (!subscription->started) {
    endpoint->deliver(Message::Error{CANError::notSupported(moduleString("start the bus before transmitting on it"))});
    co_return;
  }
  if (bus->mode == CANCore::CANMode::listenOnly) {
    endpoint->deliver(Message::Error{CANError::notSupported(moduleString("bus is listen-only"))});
    co_return;
  }
  if (bus->kind != BusKind::virtualBus) {
    // The local copy keeps the channel alive while send runs off the strand, even if the bus swaps
    // or drops its own channel meanwhile.
    auto channel = bus->channel;
    if (!channel || !bus->onBus) {
      const std::string text = bus->lastError ? *bus->lastError : moduleFormat("%@ is not on the bus", bus->info.name);
      endpoint->deliver(Message::Error{CANError::interfaceUnavailable(text)});
      co_return;
    }
    std::optional<CANError> failure;
    // A throw is turned into a value here, so it ends as one Error to the sender instead of
    // leaving the coroutine. A failed frame is not echoed to the other clients either.
    try {
      auto call = [channel, frame, options] { channel->send(frame, options); };
      co_await Concurrency::offload(std::move(call));
    } catch (...) {
      failure = detail::errorOf(std::current_exception(), CANError::transferFailed(0));
    }
    if (failure) {
      endpoint->deliver(Message::Error{*failure});
      co_return;
    }
    // The bus may have gone while the frame went out: copies go to whoever is there now.
    if (!isCurrent(bus)) co_return;
  } else {
    // A virtual bus has no channel, so the broker does the counting itself. Nothing is awaited on
    // this branch, hence no second look at whether the bus is still current.
    const std::uint64_t now = clock_.monotonicNanoseconds();
    bus->meter.recordTx(frame, now);
    bus->noteFrame(frame, now);
  }
  // The copy for the other clients: the sender's device time is not trusted, the shared time
  // is the host's now.
  CANCore::CANFrame echo = frame;
  echo.isTransmit = true;
  echo.transmitterID = endpoint->transmitterID();
  echo.timestamp.reset();
  echo.sharedTimestamp.reset();
  const CANCore::CANEvent stamped = stamp(CANCore::CANEvent{echo}, bus->info.handle);
  // Both messages are built on first need and then shared. With three recipients, two of which
  // need an introduction, one Event and one Transmitter message are made for five deliveries; with
  // no recipient none is made.
  std::optional<SharedMessage> shared;
  std::optional<SharedMessage> introduction;
  const std::uint32_t transmitterID = endpoint->transmitterID();
  bus->forEachEchoRecipient(endpoint->id(), echo, [&](Subscription& recipient) {
    // A client that understands it hears who transmits before the transmitter's first frame, and
    // again before a frame whenever it may have forgotten the name.
    const auto* heard = recipient.announcedTransmitters.heardFrom(transmitterID);
    // An introduction is due when the ID is not in the recipient's list or when its earlier
    // connection has ended, since the ID may now stand for a new connection.
    if (!heard || heard->connectionEnded) {
      const auto version = recipient.endpoint->peerVersion();
      // A client whose version is unknown or too old is not marked as introduced. It still gets
      // the frame below, and the test is repeated for the next one.
      if (version && *version >= PellixProtocol::PellixConstants::transmitterVersion) {
        // Counted once it is made: a subscriber that a failed allocation left without it is
        // introduced before the transmitter's next frame.
        if (!introduction) introduction.emplace(Message::Transmitter{endpoint->transmitter()});
        recipient.announcedTransmitters.introduced({transmitterID});
        recipient.endpoint->deliverShared(*introduction);
      }
    }
    if (!shared) shared.emplace(Message::Event{stamped});
    recipient.endpoint->deliverShared(*shared);
  });
}

void Broker::deliverTransmitOverrunNotice(const EndpointPtr& endpoint) {
  // The notice goes to the sending endpoint alone, not through fanOut, because the other clients
  // did not cause the overrun. With no bus there is nothing to report, so it returns silently
  // where transmit would send an error.
  auto subscription = subscriptionOf(endpoint);
  auto bus = subscription ? findBus(subscription->busHandle) : nullptr;
  if (!bus) return;
  CANCore::CANStatusEvent status;
  status.kind = CANCore::CANStatusEvent::Kind::housekeeping;
  status.notice = moduleFormat(
      "%@ can’t transmit as fast as frames are being offered to it. Sending is now being held back to the speed of "
      "the bus — drop your own stale frames rather than waiting, or they will go out late.",
      bus->info.name);
  endpoint->deliver(Message::Event{stamp(CANCore::CANEvent{status}, bus->info.handle)});
}

// --- Statistics ---------------------------------------------------------------------------------

asio::awaitable<void> Broker::answerStatistics(EndpointPtr endpoint) {
  // A missing bus or one that is not open is answered with empty statistics rather than an error,
  // so the client's request still gets its reply.
  auto subscription = subscriptionOf(endpoint);
  auto bus = subscription ? findBus(subscription->busHandle) : nullptr;
  if (!bus) {
    endpoint->deliver(Message::Statistics{std::nullopt});
    co_return;
  }
  if (bus->kind == BusKind::virtualBus) {
    // A virtual bus that nobody has started yet may have no rate; 0 is passed for it.
    const std::int64_t rate = bus->bitrate ? bus->bitrate->bitsPerSecond : 0;
    endpoint->deliver(Message::Statistics{bus->meter.snapshot(rate, clock_.monotonicNanoseconds())});
    co_return;
  }
  auto channel = bus->channel;
  if (!channel || !bus->onBus) {
    endpoint->deliver(Message::Statistics{std::nullopt});
    co_return;
  }
  auto call = [channel] { return channel->statistics(); };
  auto stats = co_await Concurrency::offload(std::move(call));
  // An estimated load is worked out again from the bit timing in use; a load from another source
  // stays as the channel gave it. At 125000 bit/s on a 500000 bit/s bus the fraction becomes 0.25.
  // A nominal rate of 0 would divide by zero, so the channel's own fraction is kept then.
  if (stats && stats->busLoad && stats->busLoad->source == CANCore::CANBusLoadSource::estimated && bus->bitTiming) {
    const std::int64_t nominal = detail::segmentsBitsPerSecond(bus->bitTiming->nominal);
    if (nominal > 0) stats->busLoad->fraction = stats->busLoad->bitsPerSecond / static_cast<double>(nominal);
  }
  endpoint->deliver(Message::Statistics{stats});
}

// --- Fan-out ------------------------------------------------------------------------------------

CANCore::CANEvent Broker::stamp(const CANCore::CANEvent& event, std::uint64_t handle) {
  // The bus handle, as decimal text, tells the normaliser which source the event came from. Host
  // time is read from the same clock as the origin the constructor sets.
  return normalizer_.stamped(event, std::to_string(handle), clock_.monotonicNanoseconds());
}

// Expects an event that is already stamped, so all recipients see the same time. The loop does not
// suspend, and the map must not change under it.
void Broker::fanOut(SharedBus& bus, const CANCore::CANEvent& stamped) {
  const auto* frame = std::get_if<CANCore::CANFrame>(&stamped);
  std::optional<SharedMessage> shared;  // framed once, for the first recipient
  for (const auto& [id, subscription] : bus.subscriptions) {
    if (!subscription->started) continue;
    // Filters apply to frames. Status events pass whatever the filters say, so a narrow filter
    // does not hide bus errors.
    if (frame && !subscription->filter.passes(*frame)) continue;
    if (!shared) shared.emplace(Message::Event{stamped});
    subscription->endpoint->deliverShared(*shared);
  }
}

void Broker::busReceived(std::uint64_t handle, const CANCore::CANEvent& event) {
  // An event can still arrive after its bus was taken out of the table; it is dropped here.
  auto bus = findBus(handle);
  if (!bus) return;
  const CANCore::CANEvent stamped = stamp(event, handle);
  // A bit-rate scan's listen-only pass is noted for the scan but delivered to nobody.
  const bool scanPass = bus->scanPassOpening || (bus->scanChannel && bus->scanChannel == bus->channel);
  reachability_.trafficSeen(*bus);
  // The hint goes out before the event that set it off and carries that event's shared time, so a
  // client sorting by time keeps the two together. It is latched during a scan pass too, when
  // nobody is told.
  if (auto hint = bus->analyser.observe(stamped)) {
    bus->latchedHint = hint;
    CANCore::CANStatusEvent notice;
    notice.kind = CANCore::CANStatusEvent::Kind::housekeeping;
    notice.notice = CANCore::CANBusHealth::message(*hint);
    if (const auto* f = std::get_if<CANCore::CANFrame>(&stamped))
      notice.sharedTimestamp = f->sharedTimestamp;
    else
      notice.sharedTimestamp = std::get<CANCore::CANStatusEvent>(stamped).sharedTimestamp;
    if (!scanPass) fanOut(*bus, CANCore::CANEvent{notice});
  }
  const std::uint64_t now = clock_.monotonicNanoseconds();
  if (const auto* status = std::get_if<CANCore::CANStatusEvent>(&stamped)) {
    if (status->errorKind) bus->noteError(*status->errorKind, now);
    // Keeps the highest count seen: readings of 8, 96 and 40 leave the peak at 96.
    if (status->txErrors) bus->txErrorPeak = std::max(bus->txErrorPeak, *status->txErrors);
    if (status->busState) bus->noteState(*status->busState, now);
  } else {
    const auto& frame = std::get<CANCore::CANFrame>(stamped);
    // Frames the device reports as its own transmissions are counted apart, so they do not enter
    // the record of received traffic.
    if (frame.isTransmit)
      ++bus->transmitEchoes;
    else
      bus->noteFrame(frame, now);
  }
  // Delivery comes last, once the bus's records include this event.
  if (!scanPass) fanOut(*bus, stamped);
}

}  // namespace PellixBroker
