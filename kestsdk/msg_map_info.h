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
// Every hand-on, direct or replayed, runs under the cache's lock, so the
// receiving callback is never entered twice at once.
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
  // Hands one value on; runs under the cache's lock.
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

  // Hands on the cached values in name order and empties the cache.
  void replay();

  size_t cachedCount() const;
  bool replayStarted() const;

 private:
  const double start_seconds_;
  const Deliver deliver_;
  const StartReplay start_replay_;
  mutable std::mutex mutex_;
  std::map<std::string, MessagePtr> cache_;
  bool replay_started_ = false;
};

// Body of the replay thread: sleeps 3 seconds on the steady clock, then
// replays `info`.
void replayCachedDiagnostics(const std::shared_ptr<MsgMapInfo>& info);

}  // namespace kestsdk
