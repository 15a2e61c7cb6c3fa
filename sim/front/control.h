// Control commands of the front simulator, read line by line from standard input:
//
//   drop                      close every connection now
//   refuse-logins on|off      refuse (error 4) or accept logins
//   silent-logins on|off      leave later login requests unanswered, or answer them
//   rate N                    request-per-second limit announced at later logins (0: none)
//   delay MS                  hold each request MS milliseconds before handling it
//   mode fill|partial|rest|market   global fill mode (instruments with their own keep it)
//   front-id N                front id given to later logins
//   fill-resting VOLUME [INSTRUMENT]   resting orders trade up to VOLUME at their limit
//   query-error on|off [orders|trades|all]   answer order / trade queries with an error
//   drop-after N|off          close every connection after N more frames (0, off: cancel)
//   lose-next N               forget the next N order-insert requests (N >= 1)
//   save                      write the state file now (with --state)
//
// Runs on the simulator's I/O thread. Returns the line to print: "ok <command>" or
// "error <why>".
#pragma once

#include <functional>
#include <string>

#include "front_engine.h"
#include "front_server.h"

namespace ltsfront {

std::string ApplyControlCommand(const std::string& line, FrontEngine& engine, FrontServer& server,
                                const std::function<bool()>& save);

}  // namespace ltsfront
