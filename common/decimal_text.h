// The bounded reader of the plain decimal numbers in command and option texts (the
// simulators' control commands, the ports and options of link addresses): digits only,
// within a range the caller gives.
//
// Threads: keeps no state; may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

// The most digits ParseDecimal reads: every such number fits int.
constexpr std::size_t kMaxDecimalDigits = 9;

// The largest number of kMaxDecimalDigits digits, for callers that bound by length only.
constexpr int kMaxNineDigitNumber = 999999999;

// Reads text made of 1 to kMaxDecimalDigits decimal digits (leading zeros allowed; no
// sign, blank or other character anywhere) whose value is within [lo, hi]. On success
// stores the value in *out and returns true; otherwise returns false and leaves *out as
// it was.
bool ParseDecimal(const std::string& text, int lo, int hi, int* out);

// The most digits the wide reader takes: every such number fits long long.
constexpr std::size_t kMaxWideDecimalDigits = 18;

// The same rules for sizes past int (byte limits): 1 to kMaxWideDecimalDigits digits.
bool ParseDecimal(const std::string& text, long long lo, long long hi, long long* out);
