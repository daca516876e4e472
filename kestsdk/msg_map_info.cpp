#include "kestsdk/msg_map_info.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "quor/runtime/time.h"

namespace kestsdk {

namespace {

void startReplayThread(const std::shared_ptr<MsgMapInfo>& info) {
  try {
    // The thread keeps the cache alive through its own handle; the callback
    // slots it reaches are never destroyed under it (see ApiBase).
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

MsgMapInfo::MsgMapInfo(double start_seconds, Deliver deliver, StartReplay start_replay)
    : start_seconds_(start_seconds),
      deliver_(std::move(deliver)),
      start_replay_(start_replay ? std::move(start_replay) : StartReplay(startReplayThread)) {}

void MsgMapInfo::onValue(const std::shared_ptr<MsgMapInfo>& self, const MessagePtr& msg,
                         double now_seconds) {
  if (!msg) return;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now_seconds - start_seconds_ < kWindowSeconds) {
      cache_[msg->name] = msg;
      if (!replay_started_) {
        replay_started_ = true;
        start = true;
      }
    } else if (!cache_.empty()) {
      cache_[msg->name] = msg;
    } else if (deliver_) {
      deliver_(*msg);
    }
  }
  // Started outside the lock: the replay takes the same lock.
  if (start) start_replay_(self);
}

void MsgMapInfo::replay() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : cache_) {
    if (deliver_) deliver_(*entry.second);
  }
  cache_.clear();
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
