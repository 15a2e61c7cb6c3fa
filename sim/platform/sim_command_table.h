// The platform simulator's command table: one row per command word with the number of
// words it takes, its usage synopsis, its handler and its entry in `help`. Adding a
// command is one row here and its handler in one of the sim_*_commands.cpp files, which
// group the handlers by job (requests to the gateway, the ledger, waits and answer
// control, fault injection).
//
// Threads: the table is constant. A handler runs on the thread that called SimCommands::Run
// (one at a time) and may block there.
#pragma once

#include <string>
#include <vector>

#include "order_ledger.h"
#include "platform_service.h"
#include "sim_commands.h"

namespace ovra::sim {

// What a handler may use: the service, the ledger and the account of the last `login`.
struct CommandContext {
  PlatformService& service;
  OrderLedger& ledger;
  std::string& account_id;
};

struct CommandRow;

// One command line: its words (words[0] is the command) and the whole line (trailing blanks
// and '\r' removed), for a command that reads the line's rest as it is.
struct CommandCall {
  const CommandRow& row;
  const std::vector<std::string>& words;
  const std::string& line;

  std::size_t argc() const { return words.size() - 1; }
  const std::string& name() const { return words[0]; }
};

using CommandHandler = CommandResult (*)(CommandContext& context, const CommandCall& call);

constexpr int kAnyArgs = -1;

struct CommandRow {
  const char* name;
  int min_args;          // Run refuses fewer words after the name with the usage line
  int max_args;          // ... and more, unless kAnyArgs (the handler checks, or ignores them)
  const char* synopsis;  // the arguments in "usage: NAME SYNOPSIS"
  CommandHandler handler;
  const char* help;  // the lines of `help`, each without its indent; nullptr: none
};

// In `help` order.
const std::vector<CommandRow>& CommandTable();
// The row of a command word (case-sensitive), or nullptr.
const CommandRow* FindCommand(const std::string& name);

CommandResult Ok(std::string text);  // "ok TEXT"
CommandResult Fail(std::string why);
CommandResult Usage(const CommandCall& call);  // "usage: NAME SYNOPSIS"
CommandResult NotLoggedIn();                   // no gateway is logged in

// How long expect and wait-connected wait without a timeout given.
constexpr int kDefaultWaitMs = 5000;

// Requests to the gateway (sim_request_commands.cpp).
CommandResult RunLogin(CommandContext& c, const CommandCall& call);
CommandResult RunOrder(CommandContext& c, const CommandCall& call);
CommandResult RunResend(CommandContext& c, const CommandCall& call);
CommandResult RunCancel(CommandContext& c, const CommandCall& call);
CommandResult RunQueryOrder(CommandContext& c, const CommandCall& call);
CommandResult RunCash(CommandContext& c, const CommandCall& call);
CommandResult RunPositions(CommandContext& c, const CommandCall& call);
CommandResult RunLogout(CommandContext& c, const CommandCall& call);

// The ledger (sim_ledger_commands.cpp).
CommandResult RunOrders(CommandContext& c, const CommandCall& call);
CommandResult RunLedger(CommandContext& c, const CommandCall& call);
CommandResult RunCheckLedger(CommandContext& c, const CommandCall& call);

// Waits and the service's answers (sim_control_commands.cpp).
CommandResult RunExpect(CommandContext& c, const CommandCall& call);
CommandResult RunWaitConnected(CommandContext& c, const CommandCall& call);
CommandResult RunHoldUnfinished(CommandContext& c, const CommandCall& call);
CommandResult RunReleaseUnfinished(CommandContext& c, const CommandCall& call);
CommandResult RunDelayUnfinished(CommandContext& c, const CommandCall& call);
CommandResult RunSleep(CommandContext& c, const CommandCall& call);
CommandResult RunReadRate(CommandContext& c, const CommandCall& call);

// The logged-in gateway connections (sim_gateway_commands.cpp).
CommandResult RunGateways(CommandContext& c, const CommandCall& call);
CommandResult RunGateway(CommandContext& c, const CommandCall& call);

// Fault injection (sim_fault_commands.cpp).
CommandResult RunSendGarbage(CommandContext& c, const CommandCall& call);
CommandResult RunSendOversize(CommandContext& c, const CommandCall& call);
CommandResult RunSendBadPayload(CommandContext& c, const CommandCall& call);
CommandResult RunSendUnhandled(CommandContext& c, const CommandCall& call);
CommandResult RunSendTruncated(CommandContext& c, const CommandCall& call);
CommandResult RunClose(CommandContext& c, const CommandCall& call);
CommandResult RunBlackhole(CommandContext& c, const CommandCall& call);

}  // namespace ovra::sim
