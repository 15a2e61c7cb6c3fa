// The commands that wait (expect, wait-connected, sleep) and those that steer the
// service's answers (hold-, release-, delay-unfinished, read-rate).
#include <chrono>
#include <thread>

#include "decimal_text.h"
#include "sim_command_table.h"

namespace ovra::sim {
namespace {

// One hour, the upper limit ParseMs sets on the waits and delays given in milliseconds.
constexpr int kMaxWaitMs = 3600000;

// A whole number of milliseconds, 0 to an hour.
bool ParseMs(const std::string& text, int* ms) { return ParseDecimal(text, 0, kMaxWaitMs, ms); }

}  // namespace

// Works on the raw line because the pattern may contain blanks that splitting into words would
// lose. "expect a  b 200" waits 200 ms for "a  b".
CommandResult RunExpect(CommandContext& c, const CommandCall& call) {
  // PATTERN is the rest of the line; a last word of digits is the timeout.
  std::string rest = call.line.substr(call.line.find("expect") + 6);
  // With nothing after the command word the search gives npos, and the erase empties rest; the
  // check below then answers with the usage line.
  rest.erase(0, rest.find_first_not_of(" \t"));
  int timeout = kDefaultWaitMs;
  // A timeout counts only after a blank, so "expect 200" looks for the pattern "200" with the
  // default timeout. A last word ParseMs refuses, such as "20x", stays part of the pattern.
  const std::size_t sp = rest.find_last_of(" \t");
  if (sp != std::string::npos && ParseMs(rest.substr(sp + 1), &timeout)) {
    rest = rest.substr(0, sp);
    rest.erase(rest.find_last_not_of(" \t") + 1);
  }
  if (rest.empty()) return Usage(call);
  const LineMatcher m(rest);
  std::string got;
  if (!c.service.Expect(m, timeout, &got))
    return Fail("no message matching " + rest + " within " + std::to_string(timeout) + " ms");
  return Ok("expect matched " + got);
}

// The row allows at most one argument, so argc is 0 (default timeout) or 1.
CommandResult RunWaitConnected(CommandContext& c, const CommandCall& call) {
  int timeout = kDefaultWaitMs;
  if (call.argc() == 1 && !ParseMs(call.words[1], &timeout)) return Usage(call);
  return c.service.WaitConnected(timeout)
             ? Ok("connected")
             : Fail("no gateway logged in within " + std::to_string(timeout) + " ms");
}

CommandResult RunSleep(CommandContext&, const CommandCall& call) {
  int ms = 0;
  // words[1] exists because the row demands exactly one argument.
  if (!ParseMs(call.words[1], &ms)) return Usage(call);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Ok(call.name());
}

CommandResult RunDelayUnfinished(CommandContext& c, const CommandCall& call) {
  int ms = 0;
  if (!ParseMs(call.words[1], &ms)) return Usage(call);
  c.service.DelayUnfinished(ms);
  return Ok(call.name());
}

CommandResult RunHoldUnfinished(CommandContext& c, const CommandCall& call) {
  c.service.HoldUnfinished();
  return Ok(call.name());
}

CommandResult RunReleaseUnfinished(CommandContext& c, const CommandCall& call) {
  c.service.ReleaseUnfinished();
  return Ok(call.name());
}

// Zero is accepted and means no limit; the rate is in bytes per second.
CommandResult RunReadRate(CommandContext& c, const CommandCall& call) {
  int rate = 0;
  if (!ParseDecimal(call.words[1], 0, 2000000000, &rate)) return Usage(call);
  c.service.SetReadRate(rate);
  return Ok("read-rate " + std::to_string(rate));
}

}  // namespace ovra::sim
