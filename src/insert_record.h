// The broker's order-insert record for one platform order: a pure function of the order.
// The session writes its broker and user ids and the order reference it hands out.
//
// Threads: no state; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "td.pb.h"
#include "trader_records.h"

// Either the record to send, or why the order cannot be expressed in one (a value that
// does not fit its field): the order then goes back Rejected with reject_reason and
// reject_text, and nothing is sent.
struct InsertRecordResult {
  bool ok = false;
  CSecurityFtdcInputOrderField record{};
  int32_t reject_reason = 0;
  std::string reject_text;
};

// Fills the input-order record (all but the account ids and the order reference, which
// the caller writes once the record is known to be valid, so a refused order uses up no
// reference):
// instrument, the broker's exchange id, price type and
// limit price ("%.2f"; a market order (BOC) goes out at 0.00), direction from side and
// position effect, open/close flag, volume cut to an integer, and the fixed flags. Every
// other byte is zero.
InsertRecordResult BuildInsertRecord(const message::Order& order);
