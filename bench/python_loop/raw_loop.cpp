// The benchmark's plain Fast DDS loop: the same control loop (loop_core.h)
// with the command written and the echoed state read directly on the
// library, the state read on the library's listener thread. What the
// middleware's loops add is measured against this.
#include <cstdio>

#include <fastrtps/subscriber/SampleInfo.h>

#include "bench/python_loop/loop_core.h"
#include "bench/python_loop/raw_wire.h"
#include "kestsdk/conversions.h"

namespace {

// Listener that hands each echoed state's stamp to Answers. It reuses sample_ and state_ on the
// library's listener thread.
class StateArrival : public loopbench::fr::SubscriberListener {
 public:
  explicit StateArrival(loopbench::Answers* answers) : answers_(answers) {}
  void onNewDataMessage(loopbench::fr::Subscriber* sub) override {
    loopbench::fr::SampleInfo_t info;
    while (sub->takeNextData(&sample_, &info)) {
      if (info.sampleKind != loopbench::fr::rtps::ALIVE) continue;
      if (loopbench::readSample(sample_, &state_)) {
        // The header stamp is turned back into the integer form that native_loop reads from a
        // RobotState stamp, so both loops feed Answers the same kind of value.
        answers_->arrive(int64_t(kestsdk::stampFromTime(state_.header.stamp)));
      }
    }
  }

 private:
  loopbench::Answers* answers_;
  rawdds::RawSample sample_;
  quor::controller_msgs::JointState state_;
};

}  // namespace

int main(int argc, char** argv) {
  loopbench::Options options;
  if (!options.parse(argc, argv)) {
    std::fprintf(stderr, "raw_loop: --out is required\n");
    return 2;
  }
  // Answers and arrival are declared before side, so they are destroyed after it. The participant
  // is therefore removed while the listener and its Answers still exist.
  loopbench::Answers answers(options);
  StateArrival arrival(&answers);
  // Writes commands and reads states, the reverse of raw_echo_sim's topics.
  loopbench::RawSide side("raw_loop",
                          loopbench::rawKey<quor::controller_msgs::JointCmd>("/RobotCmdPointFoot"),
                          loopbench::rawKey<quor::controller_msgs::JointState>("/RobotStatePointFoot"),
                          &arrival);
  if (!side.ready()) {
    std::fprintf(stderr, "raw_loop: participant or endpoints could not be created\n");
    return 1;
  }
  // message and sample are built once and refilled on every cycle; the lambda captures them by
  // reference.
  quor::controller_msgs::JointCmd message = kestsdk::sizedJointCmd(loopbench::kMotors);
  rawdds::RawSample sample;

  const loopbench::LoopResult result =
      loopbench::runLoop(options, loopbench::kMotors, answers, [&](const kestsdk::RobotCmd& cmd) {
        kestsdk::fillJointCmd(cmd, loopbench::kMotors, &message);
        // Serialized with caller id "PointFoot". Nothing is written if serialization fails, and
        // the result of write is not checked.
        if (loopbench::fillSample(message, "PointFoot", &sample)) side.write(sample);
      });

  if (!result.linked) {
    std::fprintf(stderr, "raw_loop: no state came back within %.0f s\n", options.link_timeout);
    return 1;
  }
  // Results are labelled "raw Fast DDS" and use the fixed kMotors, since no SDK is asked for the
  // motor count.
  return loopbench::writeResult(options, "raw Fast DDS", loopbench::kMotors, result, answers) ? 0 : 1;
}
