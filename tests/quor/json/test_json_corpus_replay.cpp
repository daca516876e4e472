#include <gtest/gtest.h>

#include <string>

#include "tests/fuzz/corpus_files.h"
#include "tests/fuzz/json/reader_check.h"

TEST(JsonCorpusReplay, EverySeedPassesTheFuzzerChecks) {
  const auto seeds = fuzzcorpus::corpusFiles("json");

  for (const auto& [name, data] : seeds) {
    SCOPED_TRACE(name);
    std::string why;

    EXPECT_TRUE(jsonfuzz::checkInput(data.data(), data.size(), &why)) << why;
  }

  EXPECT_GE(seeds.size(), 16u) << "at least one seed per message class";
}

TEST(JsonCorpusReplay, TheCheckCatchesATreeThatDoesNotReadBack) {
  // The escaper writes the UTF-8 coded surrogate as \ud800, which the reader
  // refuses: the check must tell such strings apart instead of failing.
  EXPECT_FALSE(jsonfuzz::survivesEscaping("\xED\xA0\x80"));
  EXPECT_FALSE(jsonfuzz::survivesEscaping("\xC0\x80"));
  EXPECT_FALSE(jsonfuzz::survivesEscaping("\xE0\x80\x80"));
  EXPECT_TRUE(jsonfuzz::survivesEscaping("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xC3"));
  const std::string raw = "{\"a\":\"\xED\xA0\x80\"}";
  std::string why;
  EXPECT_TRUE(jsonfuzz::checkInput(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), &why)) << why;
}
