// PriceText: the "%.2f" text of a price, as the insert record's limit price carries it,
// rounded exactly as printf and std::to_chars round (the binary value, ties to even).
//
// The order path writes one per place request. std::to_chars gets this right for every
// double but costs about 570 instructions; a price of the size an order carries is
// written here from its exact hundredfold in a long double instead, and any other goes
// to std::to_chars.
//
// Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <optional>

// Writes the text (no terminating zero) into out[0, size) and gives its length, or
// nothing when the price is not finite or its text needs more than `size` characters.
std::optional<std::size_t> PriceText(double price, char* out, std::size_t size);
