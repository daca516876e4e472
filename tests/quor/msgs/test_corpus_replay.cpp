#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/message_roundtrip.h"

namespace fs = std::filesystem;

namespace {

// The fuzzer's seed corpus, found from this source file's place in the tree.
fs::path corpusDir() { return fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / "corpus"; }

}  // namespace

TEST(CorpusReplay, EverySeedPassesTheFuzzerChecks) {
  const fs::path dir = corpusDir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t count = 0;

  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;

    EXPECT_TRUE(msgfuzz::checkInput(data.data(), data.size(), &why)) << why;
    ++count;
  }

  EXPECT_GE(count, 16u) << "at least one seed per message class";
}
