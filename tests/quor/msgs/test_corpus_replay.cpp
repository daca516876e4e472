/*
 * Replays every seed file in the messages corpus through msgfuzz::checkInput and shows the reason
 * it fills in. It also requires at least sixteen seeds, so an empty or misplaced corpus fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/fuzz/corpus_files.h"
#include "tests/fuzz/messages/message_roundtrip.h"

TEST(CorpusReplay, EverySeedPassesTheFuzzerChecks) {
  const auto seeds = fuzzcorpus::corpusFiles("messages");
  for (const auto& [name, data] : seeds) {
    SCOPED_TRACE(name);
    std::string why;

    EXPECT_TRUE(msgfuzz::checkInput(data.data(), data.size(), &why)) << why;
  }

  EXPECT_GE(seeds.size(), 16u) << "at least one seed per message class in "
                               << fuzzcorpus::corpusDir("messages");
}
