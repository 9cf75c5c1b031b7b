#include "vorn-text/tokens.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace vorn::text::tokens;

namespace {

// Texts of one long piece each where merges near a chunk boundary often reach
// across it, so that both a kept and a refused boundary are exercised.
std::string piece_text(std::mt19937& rng, int kind, size_t len) {
  static const std::string kAlphabets[] = {"ab", "abc", "aeiourstlnAEIOU", "a", "0123456789", "%&*=+-<>"};
  std::string s;
  if (kind == 6) {  // two-byte letters and ASCII ones
    while (s.size() < len) s += (rng() % 3 == 0) ? "x" : (rng() % 2 ? "\xC3\xA9" : "\xC3\xA0");
    return s;
  }
  const std::string& a = kAlphabets[kind];
  for (size_t i = 0; i < len; ++i) s += a[rng() % a.size()];
  return s;
}

}  // namespace

TEST(TokenMerge, ChunkedMergingCountsLikeTheWholeMerge) {
  std::mt19937 rng(62);
  for (Vocabulary v : {Vocabulary::O200kBase, Vocabulary::Cl100kBase}) {
    for (int round = 0; round < 1500; ++round) {
      std::string text = piece_text(rng, round % 7, 300 + rng() % 2000);
      size_t chunk = 16 + rng() % 200;
      size_t window = 4 + rng() % 40;
      ASSERT_EQ(piece_count_in_chunks(v, text, chunk, window), piece_count_whole(v, text))
          << "round " << round << ", chunk " << chunk << ", window " << window << ": " << text.substr(0, 60);
    }
  }
}

TEST(TokenMerge, LongRunsOfOneCharacter) {
  // Both vocabularies cut a run of one letter into tokens of eight, and a
  // remainder of five into two (as the published tokenizers count 20,005
  // letters: 2,502); pieces this long take the chunked path.
  for (Vocabulary v : {Vocabulary::O200kBase, Vocabulary::Cl100kBase}) {
    for (auto [n, tokens] : {std::pair{size_t(20005), size_t(2502)}, {size_t(1) << 20, size_t(1) << 17},
                             {(size_t(3) << 20) + 5, (size_t(3) << 17) + 2}}) {
      auto count = vorn::text::tokens::count(v, std::string(n, 'a'));
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, tokens) << n;
    }
  }
}
