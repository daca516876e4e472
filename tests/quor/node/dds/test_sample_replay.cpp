#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/fuzz/corpus_files.h"
#include "tests/fuzz/dds_sample/sample_path.h"

// The seeds pass the fuzzer's checks, and between them reach every stage of
// a received sample's road, so a fault at any stage shows here too.
TEST(SampleCorpusReplay, EverySeedPassesAndEveryStageIsReached) {
  const auto seeds = fuzzcorpus::corpusFiles("dds_sample");
  ASSERT_FALSE(seeds.empty()) << fuzzcorpus::corpusDir("dds_sample");
  std::set<samplefuzz::Stage> reached;

  for (const auto& [name, data] : seeds) {
    SCOPED_TRACE(name);
    std::string why;
    samplefuzz::Stage stage;

    EXPECT_TRUE(samplefuzz::checkSample(data.data(), data.size(), &why, &stage)) << why;
    reached.insert(stage);
  }

  for (auto want : {samplefuzz::Stage::kRefusedByType, samplefuzz::Stage::kShortOctets,
                    samplefuzz::Stage::kMessage}) {
    EXPECT_EQ(reached.count(want), 1u) << "no seed reaches stage " << static_cast<int>(want);
  }
}
