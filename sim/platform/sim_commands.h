// SimCommands: the command language of the platform simulator, shared by its console
// mode (lines from standard input) and its script mode (lines from a file). `help` lists
// the commands; docs/platform-protocol.md describes them. Each command is a row of
// sim_command_table.h: Run checks the number of words and calls the row's handler.
//
// Threads: Run is called by one thread at a time (the console or script reader); it may
// block (expect, sleep, wait-connected) without stopping the service's I/O thread.
#pragma once

#include <string>

#include "order_ledger.h"
#include "platform_service.h"

namespace ovra::sim {

struct CommandResult {
  bool ok = true;
  std::string text;   // "ok ..." feedback or the reason of the failure
  bool quit = false;  // the command was quit/exit
};

class SimCommands {
 public:
  SimCommands(PlatformService& service, OrderLedger& ledger) : service_(service), ledger_(ledger) {}

  // Runs one line. Blank lines and lines beginning with '#' do nothing.
  CommandResult Run(const std::string& line);
  static const char* Help();

 private:
  PlatformService& service_;
  OrderLedger& ledger_;
  std::string account_id_;  // of the last `login`, put into orders and cancels
};

}  // namespace ovra::sim
