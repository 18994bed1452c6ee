// Random identifiers from the system's random source (getrandom(2); the
// random device, opened once, where that call is unavailable).
// Nothing here ever falls back to a weaker generator: when the source
// itself fails, the process ends.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace brimvale {

// Text of 2*bytes lowercase hexadecimal characters (0x0a gives "0a"); empty
// for 0. Needs no free file descriptor. Ends the process with status 1 and a
// one-line message on standard error when the random source fails.
std::string random_hex(std::size_t bytes);

// Fills `out` from the system's random source, with the same failure rule.
void fill_random(std::span<unsigned char> out);

// The pieces random_hex is made of, exposed for tests: a source fills as
// much of the span as it can and returns the count, or -1 on failure (it is
// called again for the rest after a short fill).
using RandomSource = std::function<long(std::span<unsigned char>)>;
void fill_random_from(const RandomSource& source, std::span<unsigned char> out);
std::string hex_text(std::span<const unsigned char> bytes);

}  // namespace brimvale
