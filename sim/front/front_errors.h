// The GBK texts of the front's error ids (named in trader_errors.h) and of its order
// states. The texts are written here in UTF-8 and converted to GBK with iconv once, on
// first use (thread-safe static initialisation).
#pragma once

#include <string>

#include "trader_errors.h"
#include "trader_records.h"

namespace ltsfront {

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
