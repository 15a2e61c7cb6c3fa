/*
 * Holds the command words of the simulator in one constant table, along with the small functions
 * that build a command's result. SimCommands::Run looks a word up with FindCommand, checks the
 * argument count against the row and calls the row's handler. The handler answers through Ok,
 * Fail, Usage or NotLoggedIn, so feedback has the same shape whichever group it belongs to. The
 * same rows supply the text of help, which keeps the list of commands and their descriptions
 * together.
 */
#include "sim_command_table.h"

#include <cstring>

namespace ovra::sim {
namespace {

// Help() walks CommandTable(), which contains the row of this very handler. That works because the
// text is built when the command runs, after the table has been initialized. The text goes out as
// it is, without the "ok " that Ok would put in front.
CommandResult RunHelp(CommandContext&, const CommandCall&) {
  return {true, SimCommands::Help(), false};
}

// Serves both quit and exit; the exit row has a null help entry, so the quit entry documents the
// two. The third field asks the caller to end. Results built by Ok and Fail leave it false, so a
// handler that must end the simulator has to set it itself, as here.
CommandResult RunQuit(CommandContext&, const CommandCall&) { return {true, "ok bye", true}; }

// clang-format off
const std::vector<CommandRow> kCommands = {
    {"login", 4, 5, "BROKER_URI BROKER_ID USER PASSWORD [ACCOUNT_ID]", RunLogin,
     "login BROKER_URI BROKER_ID USER PASSWORD [ACCOUNT_ID]\n"
     "                      ask the gateway to log in a broker account (MT_LOGIN_REQ)"},
    {"order", 7, 7, "EXCHANGE CODE SIDE EFFECT TYPE PRICE VOLUME", RunOrder,
     "order EXCHANGE CODE SIDE EFFECT TYPE PRICE VOLUME\n"
     "                      place an order (MT_PLACE_ORDER_REQ); prints its cl_ord_id\n"
     "                      SIDE bid|ask (the side of the position: closing a bid\n"
     "                      position sells), EFFECT open|close|closetoday|closeyesterday,\n"
     "                      TYPE lmt|boc|bop|b5tc|b5tl|ioc|fok|aon|mtl|exe; numbers also work"},
    {"resend", 1, 1, "CL_ORD_ID", RunResend,
     "resend CL_ORD_ID      send an order's place request again, same fields and cl_ord_id"},
    {"cancel", 1, 1, "CL_ORD_ID", RunCancel,
     "cancel CL_ORD_ID      cancel an order placed here (MT_CANCEL_ORDER_REQ)"},
    {"query-order", 1, 1, "CL_ORD_ID", RunQueryOrder,
     "query-order CL_ORD_ID ask for an order's state (MT_QUERY_ORDER_REQ)"},
    {"cash", 0, kAnyArgs, "", RunCash,
     "cash                  query cash (MT_QUERY_CASH_REQ)"},
    {"positions", 0, 1, "[SEC_ID]", RunPositions,
     "positions [SEC_ID]    query positions (MT_QUERY_POSITION_REQ)"},
    {"logout", 0, kAnyArgs, "", RunLogout,
     "logout                ask the gateway to log out and end (MT_LOGOUT_REQ)"},
    {"orders", 0, kAnyArgs, "", RunOrders,
     "orders                print the unfinished orders as they would be answered"},
    {"ledger", 0, kAnyArgs, "", RunLedger,
     "ledger                print every order: state, volume, filled volume, fills"},
    {"check-ledger", 0, kAnyArgs, "", RunCheckLedger,
     "check-ledger          fail on a ledger violation (two final states, a fill twice on\n"
     "                      one connection, a report without cl_ord_id or a fill without\n"
     "                      exec_id, fills over the volume); the ok line counts the fills\n"
     "                      and those resent on a later connection"},
    {"expect", 0, kAnyArgs, "PATTERN [TIMEOUT_MS]", RunExpect,
     "expect PATTERN [TIMEOUT_MS]\n"
     "                      wait for a received message line containing PATTERN; '*' in\n"
     "                      PATTERN separates pieces that must occur in that order; each\n"
     "                      line satisfies one expect (default 5000 ms)"},
    {"wait-connected", 0, 1, "[TIMEOUT_MS]", RunWaitConnected,
     "wait-connected [TIMEOUT_MS]   wait until a gateway has logged in (default 5000 ms)"},
    {"gateways", 0, kAnyArgs, "", RunGateways,
     "gateways              list the numbers of the logged-in gateway connections"},
    {"gateway", 1, 1, "NUMBER", RunGateway,
     "gateway NUMBER        send what follows to logged-in connection NUMBER (with\n"
     "                      --many-gateways; the newest by default); orders carry the\n"
     "                      account of its last login"},
    {"hold-unfinished", 0, kAnyArgs, "", RunHoldUnfinished,
     "hold-unfinished       hold the answer to the next unfinished-orders request"},
    {"release-unfinished", 0, kAnyArgs, "", RunReleaseUnfinished,
     "release-unfinished    send the held answer now"},
    {"delay-unfinished", 1, 1, "MS", RunDelayUnfinished,
     "delay-unfinished MS   delay the answer to the next unfinished-orders request"},
    {"sleep", 1, 1, "MS", RunSleep,
     "sleep MS              pause"},
    {"read-rate", 1, 1, "BYTES_PER_SECOND", RunReadRate,
     "read-rate BYTES_PER_SECOND\n"
     "                      read the gateway's connection at most this fast, as a service\n"
     "                      that falls behind (heartbeats are still answered as they are\n"
     "                      read); 0: as fast as it arrives (the default)"},
    {"send-garbage", 0, kAnyArgs, "", RunSendGarbage,
     "send-garbage          fault: send bytes that are not a frame (bad length)"},
    {"send-oversize", 0, kAnyArgs, "", RunSendOversize,
     "send-oversize         fault: send a header announcing a frame over 16 MiB"},
    {"send-bad-payload", 0, kAnyArgs, "", RunSendBadPayload,
     "send-bad-payload      fault: send a place-order frame whose payload does not parse"},
    {"send-unhandled", 0, 1, "[TYPE]", RunSendUnhandled,
     "send-unhandled [TYPE] fault: send an empty frame of a type the gateway does not handle\n"
     "                      (default 100, MT_TICK)"},
    {"send-truncated", 0, kAnyArgs, "", RunSendTruncated,
     "send-truncated        fault: send half a frame, then close the connection"},
    {"close", 0, kAnyArgs, "", RunClose,
     "close                 close the gateway's connection"},
    {"blackhole", 0, kAnyArgs, "", RunBlackhole,
     "blackhole             fault: stop reading and writing the gateway's connection without\n"
     "                      closing it, until a new connection replaces it"},
    {"help", 0, kAnyArgs, "", RunHelp,
     "help                  this text"},
    {"quit", 0, kAnyArgs, "", RunQuit,
     "quit | exit           end the simulator"},
    {"exit", 0, kAnyArgs, "", RunQuit, nullptr},
};
// clang-format on

}  // namespace

// The table is filled during static initialization, so this must not be called from a static
// initializer in another source file. Afterwards it does not change, and references to its rows
// stay valid while the program runs.
const std::vector<CommandRow>& CommandTable() { return kCommands; }

// Scans from the top and takes the first match, so a second row with the same name would never be
// reached. Run turns the nullptr for an unmatched word into its "unknown command" failure.
const CommandRow* FindCommand(const std::string& name) {
  // The row is bound by reference because its address is returned; a copy would leave the caller
  // with a dangling pointer.
  for (const CommandRow& row : kCommands)
    if (name == row.name) return &row;
  return nullptr;
}

// Ok("sleep") gives the text "ok sleep" with ok set and quit clear.
CommandResult Ok(std::string text) { return {true, "ok " + std::move(text), false}; }

// The reason is passed on without a prefix; a caller tells failure from success by the ok field.
CommandResult Fail(std::string why) { return {false, std::move(why), false}; }

// Built from the row and not from the words typed, so the handler's own checks and Run's word
// count give the same line. It counts as a failure.
CommandResult Usage(const CommandCall& call) {
  std::string text = std::string("usage: ") + call.row.name;
  // The blank is added only together with a synopsis, so the line does not end in a stray one. The
  // synopsis must not be null, unlike help, because strlen reads it.
  if (std::strlen(call.row.synopsis) > 0) text += std::string(" ") + call.row.synopsis;
  return Fail(std::move(text));
}

// The shared answer when the service reports that it could not send to, close or silence a gateway
// connection.
CommandResult NotLoggedIn() { return Fail("no gateway is logged in"); }

}  // namespace ovra::sim
