// The identity of a fill: the ExecRpt's exec_id.
//
// Threads: no state; any thread.
#pragma once

#include <string>

#include "trader_records.h"

// The broker's exchange id, ":" and the trade id, each without surrounding blanks
// ("SSE:0000000042"). An exchange numbers its trades uniquely within a trading day, so
// this names one fill of the account, the same on the live trade return and on every
// replay of it from a trade query.
std::string MakeExecId(const CSecurityFtdcTradeField& trade);
