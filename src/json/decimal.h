// Decimal text to double and double to text, exactly as the helper reads
// and writes numbers everywhere.
#pragma once

#include <cstddef>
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

// The run of number bytes (digits, '+', '-', '.', 'e', 'E') that starts at
// `p` and ends at `end` at the latest, with its value as parse_decimal
// gives it (nothing when the run is not one number). Plain numbers of up to
// 19 significant digits are read in the same pass that finds the run.
struct NumberRun {
  const char* end;
  std::optional<double> value;
};
NumberRun read_number_run(const char* p, const char* end) noexcept;

// Appends x as JSON writes it: "null" when not finite; an integer below 1e15
// in magnitude without point or exponent (-0 as 0); otherwise the shortest
// round-trip digits in positional notation, never with an exponent.
void write_number(double x, std::string& out);

// Room enough for any text write_number produces (the longest are the
// smallest negative doubles with 17 significant digits, about 330 bytes).
inline constexpr std::size_t kMaxNumberTextSize = 352;

// Writes x as write_number does into `buf`, which must have room for
// kMaxNumberTextSize bytes, and returns the length written.
std::size_t format_number(double x, char* buf) noexcept;

}  // namespace brimvale
