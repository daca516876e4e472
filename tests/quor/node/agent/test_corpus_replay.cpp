#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/agent_frame/frame_checks.h"

namespace fs = std::filesystem;

TEST(AgentFrameCorpus, EverySeedPassesTheFuzzerChecks) {
  const fs::path dir = fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "fuzz" / "agent_frame" / "corpus";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t count = 0;
  size_t frames = 0;

  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;

    EXPECT_TRUE(agentfuzz::checkInput(data.data(), data.size(), &why)) << why;
    frames += agentfuzz::parseInChunks(data.data(), data.size(), 0).size();
    ++count;
  }

  EXPECT_GE(count, 10u);
  EXPECT_GE(frames, 10u) << "the seeds must reach the frame hand-over, not only the rejections";
}
