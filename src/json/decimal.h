// Decimal text to double and double to text, exactly as the helper reads
// and writes numbers everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brimvale {

// The whole text must be: optional sign; digits with an optional point and
// digits, or a point and at least one digit; optional exponent (e/E, optional
// sign, at least one digit); or inf / infinity / nan in any letter case with
// an optional sign. Nothing around it. Correctly rounded; overflow gives
// +-infinity and underflow +-0.
std::optional<double> parse_decimal(std::string_view text) noexcept;

// Appends x as JSON writes it: "null" when not finite; an integer below 1e15
// in magnitude without point or exponent (-0 as 0); otherwise the shortest
// round-trip digits in positional notation, never with an exponent.
void write_number(double x, std::string& out);

}  // namespace brimvale
