#pragma once
// Numbers as JSON text, independent of the process locale: a host program
// (the Python interpreter among them) may switch LC_NUMERIC to one with a
// comma decimal point, and 0.5 must still be written 0.5.
#include <cstdint>
#include <string>

namespace quor {
namespace json {

// The printf %g conversion at `precision` significant digits, as in the "C"
// locale: fixed notation for decimal exponents -4 up to precision - 1, else
// exponent notation with a sign and at least two digits; trailing zeros and a
// trailing point removed. Non-finite values give inf, -inf, nan or -nan,
// which are not JSON numbers.
void appendGeneral(std::string& out, double value, int precision);

void appendInteger(std::string& out, int64_t value);
void appendInteger(std::string& out, uint64_t value);

}  // namespace json
}  // namespace quor
