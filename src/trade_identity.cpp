/*
 * Trims the exchange and trade ids separately before joining them, so no padding surrounds the
 * colon.
 */
#include "trade_identity.h"

#include <boost/algorithm/string/trim.hpp>

std::string MakeExecId(const CSecurityFtdcTradeField& trade) {
  std::string exec_id = boost::trim_copy(ReadText(trade.exchange_id));
  exec_id += ':';
  exec_id += boost::trim_copy(ReadText(trade.trade_id));
  return exec_id;
}
