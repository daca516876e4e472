#pragma once
// The start-up cache of the diagnostics subscription.
//
// The subscription is latched, so right after subscribing it also receives
// what was published before. Values that arrive within the first 3 seconds
// are kept, one per name (the newest), and handed on together by a one-shot
// replay 3 seconds after the first of them, in byte-wise name order; values
// that arrive after the window but before the replay ran join the cache.
// Once the replay has run every value goes straight on. If nothing arrives
// within the window there is no cache and no replay.
//
// Every hand-on, direct or replayed, takes the cache's turn, so the
// receiving callback is never entered twice at once: a hand-on waits for the
// one that runs on another thread, and the replay keeps the turn through all
// its values. No lock is held while a value is handed on. The wait for the
// turn goes through the middleware's record of running calls, so it is never
// a wait for good that the record could break: a hand-on on the thread that
// has the turn (the callback publishes a value that comes straight back to
// it) runs at once, inside the running one; and one whose turn-holder waits,
// directly or through others, for a call the waiting thread is inside (the
// callback drops a subscriber or replaces a robot callback whose call hands
// on a value) goes on beside it. The wait for the turn says nothing however
// long it lasts: a callback that blocks holds up later values.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"

namespace kestsdk {

class MsgMapInfo {
 public:
  using MessagePtr = std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>;
  // Hands one value on; runs with the cache's turn and no lock held.
  using Deliver = std::function<void(const quor::diagnostic_msgs::DiagnosticValue&)>;
  // Arranges for replay() to run once, later, on another thread.
  using StartReplay = std::function<void(const std::shared_ptr<MsgMapInfo>&)>;

  static constexpr double kWindowSeconds = 3.0;

  // `start_replay` defaults to a detached, named thread that runs
  // replayCachedDiagnostics.
  MsgMapInfo(double start_seconds, Deliver deliver, StartReplay start_replay = StartReplay());

  // One received value at monotonic time `now_seconds`. `self` is the
  // shared handle to this cache that a replay keeps.
  void onValue(const std::shared_ptr<MsgMapInfo>& self, const MessagePtr& msg, double now_seconds);

  // Hands on the cached values in name order and empties the cache. Values
  // that arrive meanwhile go straight on: after the replay when they come
  // from another thread, at once (inside the callback, before the rest of
  // the replay) when a replayed callback publishes them itself.
  void replay();

  size_t cachedCount() const;
  bool replayStarted() const;

 private:
  class Turn;

  const double start_seconds_;
  const Deliver deliver_;
  const StartReplay start_replay_;
  mutable std::mutex mutex_;
  std::map<std::string, MessagePtr> cache_;
  bool replay_started_ = false;
  // Hand-ons running now: one, or more only on one thread or in a cycle of
  // waits. Its address names the turn in the record of running calls.
  int turn_holders_ = 0;
};

// Body of the replay thread: sleeps 3 seconds on the steady clock, then
// replays `info`.
void replayCachedDiagnostics(const std::shared_ptr<MsgMapInfo>& info);

}  // namespace kestsdk
