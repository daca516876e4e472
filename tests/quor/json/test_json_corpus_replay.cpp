#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/json/reader_check.h"

namespace fs = std::filesystem;

TEST(JsonCorpusReplay, EverySeedPassesTheFuzzerChecks) {
  const fs::path dir = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / "json" / "corpus";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t count = 0;

  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;

    EXPECT_TRUE(jsonfuzz::checkInput(data.data(), data.size(), &why)) << why;
    ++count;
  }

  EXPECT_GE(count, 16u) << "at least one seed per message class";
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
