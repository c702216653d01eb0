#include "text/distance.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace text {

std::size_t levenshtein(std::u32string_view a, std::u32string_view b, std::size_t limit,
                        std::vector<std::uint32_t>& row) {
    if (a.size() > b.size()) std::swap(a, b);
    if (b.size() - a.size() > limit) return limit + 1;
    // A shared head or tail never changes the distance.
    while (!a.empty() && a.front() == b.front()) {
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    while (!a.empty() && a.back() == b.back()) {
        a.remove_suffix(1);
        b.remove_suffix(1);
    }
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    if (n == 0) return m;
    // No distance exceeds m, so a tighter band changes no answer and keeps the cells small.
    const std::size_t band = std::min(limit, m);
    const auto over = static_cast<std::uint32_t>(band + 1);

    // Only cells whose diagonal can still end within the band matter: with the length gap
    // g = m - n, those with j - i in [g - band, band].
    const std::size_t gap = m - n;

    // row[j]: distance between the first i scalars of `a` and the first j of `b`; cells outside
    // the band read as at least `over`.
    row.assign(m + 1, over);
    for (std::size_t j = 0; j <= band; ++j) row[j] = static_cast<std::uint32_t>(j);

    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t lo = i + gap > band ? i + gap - band : 1;
        const std::size_t hi = std::min(m, i + band);
        std::uint32_t diagonal = row[lo - 1];
        std::uint32_t left = lo == 1 && i <= band ? static_cast<std::uint32_t>(i) : over;
        row[lo - 1] = left;
        // A lower bound of the final distance through this row: a cell's value plus the length
        // gap still to cover from it, |(n - i) - (m - j)|.
        std::size_t bound = over;
        auto ahead = static_cast<std::ptrdiff_t>(gap + i) - static_cast<std::ptrdiff_t>(lo);
        const char32_t ai = a[i - 1];
        for (std::size_t j = lo; j <= hi; ++j, --ahead) {
            const std::uint32_t up = row[j];
            const std::uint32_t substitute = diagonal + (ai == b[j - 1] ? 0u : 1u);
            const std::uint32_t value = std::min(substitute, std::min(up, left) + 1);
            diagonal = up;
            row[j] = value;
            left = value;
            bound = std::min(bound, value + static_cast<std::size_t>(ahead < 0 ? -ahead : ahead));
        }
        if (bound > band) return limit + 1;
    }
    return row[m] > band ? limit + 1 : row[m];
}

std::size_t levenshtein(std::string_view a, std::string_view b, std::size_t limit,
                        DistanceScratch& scratch) {
    scratch.a.clear();
    scratch.b.clear();
    append_scalars(a, scratch.a);
    append_scalars(b, scratch.b);
    return levenshtein(scratch.a, scratch.b, limit, scratch.row);
}

std::size_t levenshtein(std::string_view a, std::string_view b, std::size_t limit) {
    DistanceScratch scratch;
    return levenshtein(a, b, limit, scratch);
}

}  // namespace text
