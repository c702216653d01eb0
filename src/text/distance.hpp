// Levenshtein edit distance over Unicode scalar values, bounded by a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Buffers reused across calls, so that repeated comparisons allocate nothing once warm.
struct DistanceScratch {
    std::u32string a;
    std::u32string b;
    std::vector<std::uint32_t> row;
};

// The edit distance between `a` and `b` when it is at most `limit`, otherwise `limit + 1`.
// Costs O(min(n, m) * limit) time: only the band of width 2 * limit + 1 is computed and the
// computation stops once every cell of a row exceeds `limit`.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b, std::size_t limit,
                        std::vector<std::uint32_t>& row);

// The same over the scalar values of UTF-8 texts (ill-formed bytes count as U+FFFD).
std::size_t levenshtein(std::string_view a, std::string_view b, std::size_t limit,
                        DistanceScratch& scratch);
std::size_t levenshtein(std::string_view a, std::string_view b, std::size_t limit);

}  // namespace text
