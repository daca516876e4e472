/*
 * Replays each seed of the agent_frame corpus through the fuzzer's input checks and its chunked
 * parser: every seed must pass, there must be at least ten seeds, and together they must yield at
 * least ten frames.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/fuzz/agent_frame/frame_checks.h"
#include "tests/fuzz/corpus_files.h"

TEST(AgentFrameCorpus, EverySeedPassesTheFuzzerChecks) {
  const auto seeds = fuzzcorpus::corpusFiles("agent_frame");
  size_t frames = 0;

  for (const auto& [name, data] : seeds) {
    SCOPED_TRACE(name);
    std::string why;

    EXPECT_TRUE(agentfuzz::checkInput(data.data(), data.size(), &why)) << why;
    frames += agentfuzz::parseInChunks(data.data(), data.size(), 0).size();
  }

  EXPECT_GE(seeds.size(), 10u) << fuzzcorpus::corpusDir("agent_frame");
  EXPECT_GE(frames, 10u) << "the seeds must reach the frame hand-over, not only the rejections";
}
