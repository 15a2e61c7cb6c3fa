// The platform simulator's command table: every command word reaches its own handler
// with the argument checks of its row, and `help` agrees with the usage lines. The service
// is not started, so no gateway is ever logged in.
#include "sim_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "order_ledger.h"
#include "platform_service.h"
#include "sim_command_table.h"

namespace ovra::sim {
namespace {

constexpr const char* kNoGateway = "no gateway is logged in";

struct Case {
  const char* line;
  bool ok;
  const char* text;
};

// One case at least per command word; the replies a script sees without a gateway.
const Case kCases[] = {
    {"login uri 2011 demo pw", false, kNoGateway},
    {"login uri 2011 demo", false, "usage: login BROKER_URI BROKER_ID USER PASSWORD [ACCOUNT_ID]"},
    {"login uri 2011 demo pw acc extra", false,
     "usage: login BROKER_URI BROKER_ID USER PASSWORD [ACCOUNT_ID]"},
    {"order SHSE 600000 bid open lmt 10.5 100", false, kNoGateway},
    {"order SHSE 600000 bid open lmt 10.5", false,
     "usage: order EXCHANGE CODE SIDE EFFECT TYPE PRICE VOLUME"},
    {"order SHSE 600000 up open lmt 10.5 100", false, "bad side up"},
    {"order SHSE 600000 bid open lmt 10.5 0", false, "bad volume 0"},
    {"resend B1", false, "no order B1"},
    {"resend", false, "usage: resend CL_ORD_ID"},
    {"cancel B1", false, "no order B1"},
    {"cancel B1 B2", false, "usage: cancel CL_ORD_ID"},
    {"query-order B1", false, "no order B1"},
    {"query-order", false, "usage: query-order CL_ORD_ID"},
    {"cash", false, kNoGateway},
    {"positions 600000", false, kNoGateway},
    {"positions 600000 600036", false, "usage: positions [SEC_ID]"},
    {"logout", false, kNoGateway},
    {"orders", true, "ok orders unfinished=0"},
    // The order refused above for want of a gateway is not in the ledger.
    {"ledger", true, "ok ledger orders=0 fills=0 resent=0"},
    {"check-ledger", true, "ok check-ledger fills=0 resent=0"},
    {"expect", false, "usage: expect PATTERN [TIMEOUT_MS]"},
    {"expect MT_ORDER_STATUS * 3 0", false, "no message matching MT_ORDER_STATUS * 3 within 0 ms"},
    {"wait-connected 0", false, "no gateway logged in within 0 ms"},
    {"wait-connected soon", false, "usage: wait-connected [TIMEOUT_MS]"},
    {"gateways", true, "ok gateways count=0"},
    {"gateway 1", false, "no gateway connection 1 is logged in"},
    {"gateway 0", false, "usage: gateway NUMBER"},
    {"gateway", false, "usage: gateway NUMBER"},
    {"hold-unfinished", true, "ok hold-unfinished"},
    {"release-unfinished", true, "ok release-unfinished"},
    {"delay-unfinished 5", true, "ok delay-unfinished"},
    {"delay-unfinished", false, "usage: delay-unfinished MS"},
    {"sleep 0", true, "ok sleep"},
    {"sleep -1", false, "usage: sleep MS"},
    {"read-rate 1000", true, "ok read-rate 1000"},
    {"read-rate fast", false, "usage: read-rate BYTES_PER_SECOND"},
    {"send-garbage", false, kNoGateway},
    {"send-oversize", false, kNoGateway},
    {"send-bad-payload", false, kNoGateway},
    {"send-unhandled 7", false, kNoGateway},
    {"send-unhandled 0", false, "usage: send-unhandled [TYPE]"},
    {"send-truncated", false, kNoGateway},
    {"close", false, kNoGateway},
    {"blackhole", false, kNoGateway},
    {"quit", true, "ok bye"},
    {"exit", true, "ok bye"},
    {"frobnicate now", false, "unknown command frobnicate (try help)"},
    {"Help", false, "unknown command Help (try help)"},
    {"# a comment", true, ""},
    {" \t\r", true, ""},
};

TEST(SimCommands, EveryCommandReachesItsHandler) {
  OrderLedger ledger;
  LinePrinter printer(std::cout);
  PlatformService service(PlatformService::Options{}, ledger, printer);
  SimCommands commands(service, ledger);
  std::set<std::string> covered;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const CommandResult r = commands.Run(c.line);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
    const std::string word = std::string(c.line).substr(0, std::string(c.line).find(' '));
    EXPECT_EQ(r.quit, word == "quit" || word == "exit");
    covered.insert(word);
  }
  const CommandResult help = commands.Run("help extra words");
  EXPECT_TRUE(help.ok);
  EXPECT_EQ(help.text, SimCommands::Help());
  covered.insert("help");
  for (const CommandRow& row : CommandTable())
    EXPECT_EQ(covered.count(row.name), 1u) << row.name << " has no case here";
}

// Each help entry begins with the synopsis of its usage line, and every command word is
// in the help text.
TEST(SimCommands, HelpAgreesWithTheUsageLines) {
  const std::string help = SimCommands::Help();
  for (const CommandRow& row : CommandTable()) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(help.find(row.name), std::string::npos);
    if (row.help == nullptr) continue;
    std::string synopsis = row.name;
    if (*row.synopsis) synopsis += std::string(" ") + row.synopsis;
    EXPECT_EQ(std::string(row.help).rfind(synopsis, 0), 0u) << row.help;
    EXPECT_NE(help.find("\n  " + synopsis), std::string::npos);
  }
}

}  // namespace
}  // namespace ovra::sim
