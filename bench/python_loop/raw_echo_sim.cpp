// The plain Fast DDS simulator of the benchmark: echoes every joint command
// as a joint state carrying the command's stamp, written from the library's
// listener thread. Runs until its standard input closes or --max-seconds
// pass.
#include <atomic>
#include <cstdio>

#include <fastrtps/subscriber/SampleInfo.h>

#include "bench/python_loop/loop_core.h"
#include "bench/python_loop/raw_wire.h"
#include "kestsdk/conversions.h"

namespace {

// Listener that turns each joint command into a joint state with the same stamp. It reuses the
// in_, out_, cmd_ and state_ buffers on the library's listener thread. side_ is atomic so that
// main can attach and detach the writer while callbacks run.
class CommandEcho : public loopbench::fr::SubscriberListener {
 public:
  void setSide(loopbench::RawSide* side) { side_ = side; }
  void onNewDataMessage(loopbench::fr::Subscriber* sub) override {
    loopbench::fr::SampleInfo_t info;
    // One notification may stand for several samples, so the loop drains every pending one.
    while (sub->takeNextData(&in_, &info)) {
      loopbench::RawSide* side = side_.load();
      // Only ALIVE samples carry a command. With no side attached, before setSide or after the
      // detach, the command is dropped.
      if (info.sampleKind != loopbench::fr::rtps::ALIVE || side == nullptr) continue;
      if (!loopbench::readSample(in_, &cmd_)) continue;
      state_.header.stamp = cmd_.header.stamp;
      // Copies at most kMotors joints. A shorter command leaves the remaining joints at their
      // earlier values.
      for (unsigned i = 0; i < loopbench::kMotors && i < cmd_.q.size(); ++i) {
        state_.q[i] = cmd_.q[i];
        state_.v[i] = cmd_.v[i];
        state_.tau[i] = cmd_.tau[i];
      }
      if (loopbench::fillSample(state_, "PointFootSim", &out_)) side->write(out_);
    }
  }

 private:
  std::atomic<loopbench::RawSide*> side_{nullptr};
  rawdds::RawSample in_, out_;
  quor::controller_msgs::JointCmd cmd_;
  quor::controller_msgs::JointState state_ = kestsdk::sizedJointState(loopbench::kMotors);
};

}  // namespace

int main(int argc, char** argv) {
  const double max_seconds = loopbench::maxSeconds(argc, argv);
  CommandEcho echo;
  bool told = false;
  {
    loopbench::RawSide side("raw_echo_sim",
                            loopbench::rawKey<quor::controller_msgs::JointState>("/RobotStatePointFoot"),
                            loopbench::rawKey<quor::controller_msgs::JointCmd>("/RobotCmdPointFoot"),
                            &echo);
    if (!side.ready()) {
      std::fprintf(stderr, "raw_echo_sim: participant or endpoints could not be created\n");
      return 1;
    }
    // The side is attached only after ready(), so writes always go through a writer that was
    // created.
    echo.setSide(&side);
    std::printf("READY\n");
    std::fflush(stdout);
    told = loopbench::waitForStdinEnd(max_seconds);
    // Detaching before RawSide is destroyed at the closing brace makes later callbacks skip the
    // write.
    echo.setSide(nullptr);
  }
  // A false result means max_seconds passed before standard input closed.
  if (!told) {
    std::fprintf(stderr, "raw_echo_sim: no stop within %.0f s\n", max_seconds);
    return 1;
  }
  return 0;
}
