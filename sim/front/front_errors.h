// The front's error ids and their GBK texts. The texts are written here in UTF-8 and
// converted to GBK with iconv once, on first use (thread-safe static initialisation).
#pragma once

#include <string>

#include "trader_records.h"

namespace ltsfront {

enum FrontError : int {
  kErrNone = 0,
  kErrInvalidLogin = 3,     // unknown broker, user or wrong password
  kErrLoginRefused = 4,     // the front refuses logins (fault injection)
  kErrNotLoggedIn = 5,      // request before a successful login
  kErrBadField = 13,        // direction or another field out of its range
  kErrDuplicateOrder = 14,  // order reference used already in this session
  kErrBadVolume = 15,       // volume <= 0, or a buy not in lots of 100
  kErrUnknownInstrument = 16,
  kErrBadPrice = 22,      // price outside the limits, or an unknown price type
  kErrUnknownOrder = 25,  // cancel of an order the front does not know
  kErrOrderFinal = 26,    // cancel of an order all traded or canceled
  kErrNoPosition = 30,    // not enough position to sell
  kErrNoCash = 31,        // not enough cash to buy
  kErrQueryFailed = 90,   // the front fails order or trade queries (fault injection)
};

// The GBK text of an error id ("" for kErrNone).
const std::string& ErrorTextGbk(int error_id);

// GBK status texts of order returns.
enum class StatusText { kAccepted, kPartTraded, kAllTraded, kCanceled };
const std::string& StatusTextGbk(StatusText text);

// Converts UTF-8 to GBK; "" when the text cannot be converted.
std::string Utf8ToGbk(const std::string& utf8);

// Error info with the id and its GBK text.
CSecurityFtdcRspInfoField MakeRspInfo(int error_id);

}  // namespace ltsfront
