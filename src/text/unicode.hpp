// Character classes and case mapping by Unicode properties (ICU).
#pragma once

#include <string>
#include <string_view>

namespace text {

// A letter or digit: the Alphabetic property, or general category Nd, Nl or No.
bool is_letter_or_digit(char32_t c);

// `utf8` under the full Unicode lower-case mapping (root locale): a character may become
// several ("İ" gives "i̇") and a final sigma becomes "ς".
std::string lower_full(std::string_view utf8);

// Appends the scalar values of `utf8` to `out`; each ill-formed sequence gives one U+FFFD.
void append_scalars(std::string_view utf8, std::u32string& out);

}  // namespace text
