// The commands that read the order ledger: orders, ledger, check-ledger.
#include <sstream>

#include "sim_command_table.h"

namespace ovra::sim {

// Prints the ledger's own unfinished-orders answer, so the console shows what a gateway asking for
// it would be told. With no such order only the count line appears.
CommandResult RunOrders(CommandContext& c, const CommandCall&) {
  const auto rsp = c.ledger.Unfinished();
  std::ostringstream s;
  s << "orders unfinished=" << rsp.data_size();
  for (const auto& o : rsp.data())
    s << "\n  " << o.cl_ord_id() << " order_id=" << o.order_id() << " status=" << o.status()
      << " filled_volume=" << o.filled_volume();
  return Ok(s.str());
}

// The totals and the rows come from two separate ledger calls, so a report handled between them
// can show in the rows but not in the totals.
CommandResult RunLedger(CommandContext& c, const CommandCall&) {
  const LedgerTotals t = c.ledger.Totals();
  std::ostringstream s;
  s << "ledger orders=" << t.orders << " fills=" << t.fills << " resent=" << t.resent;
  for (const LedgerOrder& o : c.ledger.Orders())
    s << "\n  " << o.cl_ord_id << " status=" << o.status << " final=" << o.final_status
      << " volume=" << o.volume << " filled=" << o.filled << " fills=" << o.fills;
  return Ok(s.str());
}

// Succeeds only when the ledger has no violation; otherwise the one failure text lists every
// violation on a line of its own.
CommandResult RunCheckLedger(CommandContext& c, const CommandCall&) {
  const auto v = c.ledger.Violations();
  if (v.empty()) {
    const LedgerTotals t = c.ledger.Totals();
    return Ok("check-ledger fills=" + std::to_string(t.fills) +
              " resent=" + std::to_string(t.resent));
  }
  std::string why = "ledger check failed:";
  for (const auto& x : v) why += "\n  " + x;
  return Fail(why);
}

}  // namespace ovra::sim
