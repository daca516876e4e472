#include "kestsdk/msg_map_info.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "quor/runtime/call_record.h"
#include "quor/runtime/time.h"

namespace kestsdk {

namespace {

void startReplayThread(const std::shared_ptr<MsgMapInfo>& info) {
  try {
    // The thread keeps the cache alive through its own handle; a robot
    // object it hands values to waits for it when destroyed (see
    // DeliveryOwner).
    std::thread([info] {
      platform::setThreadName("kest_diag_rpl");
      replayCachedDiagnostics(info);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: hand the cache on now rather than hold it
    // forever.
    info->replay();
  }
}

}  // namespace

// This thread's turn to hand on, from construction to destruction.
class MsgMapInfo::Turn {
 public:
  // `lock` holds the cache's lock on entry and on return; it is let go while
  // the turn is waited for.
  Turn(MsgMapInfo& info, std::unique_lock<std::mutex>& lock) : info_(info), lock_(lock) {
    const void* turn = &info_.turn_holders_;
    // A turn this thread already has is seen however deep in other calls it
    // was taken (a chain of nested deliveries): this hand-on runs inside it.
    while (info_.turn_holders_ > 0 && quor::detail::callsOfThisThread(turn, 0, 0) == 0) {
      lock_.unlock();
      // Silent: a wait here is a callback that runs long, not a removal.
      const bool all_left = quor::detail::waitForOthers(turn, 0, 0, [] {});
      lock_.lock();
      // The holder left waits for this thread: it goes on beside it.
      if (!all_left) break;
    }
    ++info_.turn_holders_;
    // Entered under the lock: a hand-on that looks after this sees it.
    quor::detail::enterCall(turn, 0);
  }
  // Also when the callback throws.
  ~Turn() {
    if (lock_.owns_lock()) {
      --info_.turn_holders_;
    } else {
      std::lock_guard<std::mutex> relock(info_.mutex_);
      --info_.turn_holders_;
    }
    quor::detail::leaveCall(&info_.turn_holders_, 0);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  MsgMapInfo& info_;
  std::unique_lock<std::mutex>& lock_;
};

MsgMapInfo::MsgMapInfo(double start_seconds, Deliver deliver, StartReplay start_replay)
    : start_seconds_(start_seconds),
      deliver_(std::move(deliver)),
      start_replay_(start_replay ? std::move(start_replay) : StartReplay(startReplayThread)) {}

void MsgMapInfo::onValue(const std::shared_ptr<MsgMapInfo>& self, const MessagePtr& msg,
                         double now_seconds) {
  if (!msg) return;
  bool start = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (now_seconds - start_seconds_ < kWindowSeconds) {
      cache_[msg->name] = msg;
      if (!replay_started_) {
        replay_started_ = true;
        start = true;
      }
    } else if (!cache_.empty()) {
      cache_[msg->name] = msg;
    } else if (deliver_) {
      Turn turn(*this, lock);
      lock.unlock();
      deliver_(*msg);
      return;
    }
  }
  // Started outside the lock: the replay takes the same lock.
  if (start) start_replay_(self);
}

void MsgMapInfo::replay() {
  std::unique_lock<std::mutex> lock(mutex_);
  Turn turn(*this, lock);
  // Taken whole: what arrives from now on finds no cache and goes straight
  // on. From another thread it waits for the turn, so it comes after the
  // whole replay. From this thread, published by a replayed callback, it
  // already has the turn and runs at once, inside that callback, before the
  // rest of the replay. That departs from the rule that no value is handed
  // on in the middle of the replay, because holding it back would have this
  // thread wait for its own turn, for good.
  std::map<std::string, MessagePtr> cached;
  cached.swap(cache_);
  lock.unlock();
  for (const auto& entry : cached) {
    if (deliver_) deliver_(*entry.second);
  }
}

size_t MsgMapInfo::cachedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.size();
}

bool MsgMapInfo::replayStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replay_started_;
}

void replayCachedDiagnostics(const std::shared_ptr<MsgMapInfo>& info) {
  quor::Duration(MsgMapInfo::kWindowSeconds).wallSleep();
  info->replay();
}

}  // namespace kestsdk
