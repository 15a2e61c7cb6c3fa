// The commands that list the logged-in gateway connections and choose the one the other
// commands go to: gateways, gateway (see PlatformService, "Many gateways").
#include <string>

#include "decimal_text.h"
#include "sim_command_table.h"

namespace ovra::sim {

CommandResult RunGateways(CommandContext& c, const CommandCall&) {
  const std::vector<std::uint64_t> numbers = c.service.Gateways();
  std::string text = "gateways count=" + std::to_string(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i)
    text += (i == 0 ? " connections=" : ",") + std::to_string(numbers[i]);
  return Ok(text);
}

CommandResult RunGateway(CommandContext& c, const CommandCall& call) {
  int number = 0;
  if (!ParseDecimal(call.words[1], 1, 2000000000, &number)) return Usage(call);
  std::string account;
  if (!c.service.Select(static_cast<std::uint64_t>(number), &account))
    return Fail("no gateway connection " + call.words[1] + " is logged in");
  // The orders and queries that follow carry the account of this connection's login.
  c.account_id = account;
  return Ok("gateway " + call.words[1] + " account_id=" + account);
}

}  // namespace ovra::sim
