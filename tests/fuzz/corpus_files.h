#pragma once
// The checked-in seed corpus of one fuzz target (tests/fuzz/<target>/corpus),
// for the ordinary tests that replay it.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fuzzcorpus {

// Found from this header's place in the tree.
inline std::filesystem::path corpusDir(const std::string& target) {
  return std::filesystem::path(__FILE__).parent_path() / target / "corpus";
}

// Every seed of `target` as (file name, bytes), in name order; empty when
// the folder is missing.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> corpusFiles(const std::string& target) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(corpusDir(target), ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(entry.path().filename().string(),
                       std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>()));
  }
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

}  // namespace fuzzcorpus
