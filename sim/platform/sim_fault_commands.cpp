// The fault-injection commands: bytes that are not a proper frame (send-*), and the
// gateway's connection closed or silenced (close, blackhole).
#include "decimal_text.h"
#include "frame_codec.h"
#include "msgtype.pb.h"
#include "sim_command_table.h"

namespace ovra::sim {
namespace {

// The feedback is the command word itself, so the send-* handlers need no text of their own. A
// false from the service becomes the "no gateway" failure.
CommandResult SendRaw(CommandContext& c, const CommandCall& call, std::string bytes,
                      bool close_after = false) {
  return c.service.SendRaw(std::move(bytes), close_after) ? Ok(call.name()) : NotLoggedIn();
}

}  // namespace

// The length 25 is the 4 leading bytes plus 21 characters of text; it must follow any change of
// the literal.
CommandResult RunSendGarbage(CommandContext& c, const CommandCall& call) {
  return SendRaw(c, call, std::string("\xff\xff\xff\xff garbage, not a frame", 25));
}

// Only the header is sent: the announced length, one above the limit, is the whole fault.
CommandResult RunSendOversize(CommandContext& c, const CommandCall& call) {
  std::string bytes;
  wire::AppendHeader(bytes, wire::kMaxFrameLength + 1, message::MT_PLACE_ORDER_REQ);
  return SendRaw(c, call, std::move(bytes));
}

// The string field's length byte says 9 but a single byte follows, so protobuf parsing fails.
CommandResult RunSendBadPayload(CommandContext& c, const CommandCall& call) {
  std::string bytes;
  wire::AppendHeader(bytes, 7, message::MT_PLACE_ORDER_REQ);
  bytes += std::string("\x1a\x09\x41", 3);  // a string field longer than the payload
  return SendRaw(c, call, std::move(bytes));
}

// The type is not checked against those the gateway handles; the caller has to choose one that is
// not.
CommandResult RunSendUnhandled(CommandContext& c, const CommandCall& call) {
  int type = message::MT_TICK;
  if (call.argc() == 1 && !ParseDecimal(call.words[1], 1, 2000000000, &type)) return Usage(call);
  std::string bytes;
  wire::AppendEmptyFrame(bytes, static_cast<std::uint32_t>(type));
  return SendRaw(c, call, std::move(bytes));
}

// The header announces 100 but only 10 bytes follow before the connection is closed, which ends
// the stream inside a frame.
CommandResult RunSendTruncated(CommandContext& c, const CommandCall& call) {
  std::string bytes;
  wire::AppendHeader(bytes, 100, message::MT_PLACE_ORDER_REQ);
  bytes += std::string(10, '\0');
  return SendRaw(c, call, std::move(bytes), /*close_after=*/true);
}

CommandResult RunClose(CommandContext& c, const CommandCall&) {
  return c.service.CloseGateway() ? Ok("close") : NotLoggedIn();
}

CommandResult RunBlackhole(CommandContext& c, const CommandCall&) {
  return c.service.BlackholeGateway() ? Ok("blackhole") : NotLoggedIn();
}

}  // namespace ovra::sim
