// Small stateless conversions between the platform's vocabulary and the broker's:
// exchange codes both ways, GBK texts into UTF-8, the text form of a broker error, and
// the bounded number readers used on texts that come from either side.
//
// Threads: every function here keeps no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trader_records.h"

// Platform exchange code to the broker's exchange id: exactly "SHSE"/"shse" give "SSE",
// exactly "SZSE"/"szse" give "SZE"; every other text (mixed case too) is returned as is.
std::string ToBrokerExchange(const std::string& exchange);

// Broker exchange id to the platform's code, ignoring letter case: "sse" gives "SHSE",
// "sze" gives "SZSE"; every other text is returned as is.
std::string ToPlatformExchange(const std::string& exchange_id);

// GBK to UTF-8 in one conversion call into an output area of twice the input's bytes.
// Empty input, a conversion that cannot be opened, an invalid or incomplete sequence or
// an exhausted output area all give the empty text: a partial text is never returned.
std::string GbkToUtf8(const std::string& gbk);

// Whether a broker answer reports success: no error info, or error id 0.
bool AnswerSucceeded(const CSecurityFtdcRspInfoField* info);

// "%d(%s)" of the error id and the (GBK) message of a broker error, at most 127
// characters; the empty text when info is null or its error id is 0.
std::string ErrorText(const CSecurityFtdcRspInfoField* info);

// Reads a decimal integer as atoi does (leading blanks skipped, optional sign, leading
// digits, 0 when there are none) and gives the same value for every text whose value fits
// int32; values beyond the range are clamped to INT32_MIN or INT32_MAX.
int32_t ToInt32Clamped(const std::string& text);

// A floating-point value cut toward zero and clamped to int32 (NaN gives 0).
int32_t TruncToInt32Clamped(double value);

// Reads a decimal floating-point number as strtod does in the C locale (leading blanks
// skipped, reading stops at the first character that cannot continue the number, 0 when
// there is none). A plain decimal number, the usual broker price, is read without a copy.
double ToDouble(std::string_view text);
