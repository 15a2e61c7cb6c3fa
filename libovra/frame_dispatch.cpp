/*
 * Takes frames out of a decoder one at a time and turns each into at most one handler call.
 * DispatchFrames loops over the decoder, DispatchFrame picks the message type and handler slot,
 * and the helpers above it parse the payload and make the call through CallHandler. A frame's
 * payload points into the decoder's buffer, so it is parsed before the loop asks for the next
 * frame.
 */
#include "frame_dispatch.h"

#include <easylogging++.h>

#include "api.pb.h"
#include "msgtype.pb.h"
#include "td.pb.h"

namespace ovra {
namespace {

// kDone also covers a skipped frame, an unregistered handler and a handler that threw; kUnparsable
// alone ends the loop.
enum class FrameEnd { kDone, kUnparsable };

// Order payloads up to this size are parsed into one Order per thread, kept for the next:
// parsing into the strings it kept costs no allocation, and no destruction follows. A
// larger payload gets a message of its own, so the kept one never holds a large
// payload's memory.
constexpr std::size_t kReusedOrderBytes = 4096;

// Parses before it looks at the handler, so a malformed payload ends the dispatch even when no
// handler is registered.
template <typename Message, typename Handler>
FrameEnd ParseAndCall(const wire::Frame& f, const char* what, const std::atomic<Handler>& h,
                      Message& m) {
  if (!f.ParseInto(m)) {
    LOG(ERROR) << "libovra: protocol error: payload of " << FrameTypeName(f.type)
               << " does not parse (" << f.payload_size << " bytes)";
    return FrameEnd::kUnparsable;
  }
  // The pointer is loaded once, so the null test and the call see the same value even if a
  // registration changes it meanwhile.
  CallHandler(what, [&] {
    if (auto cb = h.load()) cb(m);
  });
  return FrameEnd::kDone;
}

template <typename Message, typename Handler>
FrameEnd ParseAndCall(const wire::Frame& f, const char* what, const std::atomic<Handler>& h) {
  Message m;
  return ParseAndCall(f, what, h, m);
}

// Place, cancel and order queries: the hot path.
FrameEnd ParseOrderAndCall(const wire::Frame& f, const char* what,
                           const std::atomic<ovra_order_cb>& h) {
  // A payload of 4096 bytes still uses the kept message; one of 4097 gets a local one, freed on
  // return.
  if (f.payload_size > kReusedOrderBytes) return ParseAndCall<message::Order>(f, what, h);
  thread_local message::Order reused;  // ParseInto clears it first
  return ParseAndCall(f, what, h, reused);
}

// Ignores the payload: a request of these types that carries bytes still reaches its handler.
FrameEnd CallEmpty(const char* what, const std::atomic<ovra_void_cb>& h) {
  CallHandler(what, [&] {
    if (auto cb = h.load()) cb();
  });
  return FrameEnd::kDone;
}

FrameEnd DispatchFrame(const wire::Frame& f, const LinkHandlers& h) {
  switch (f.type) {
    case wire::kHeartbeatType:
      if (f.payload_size == 0) return FrameEnd::kDone;
      break;
    case message::MT_LOGIN_REQ:
      return ParseAndCall<message::BrokerAccount>(f, "on_login_req_cb", h.login_req);
    case message::MT_LOGOUT_REQ:
      return CallEmpty("on_logout_req_cb", h.logout_req);
    case message::MT_PLACE_ORDER_REQ:
      return ParseOrderAndCall(f, "on_place_order_req_cb", h.place_order_req);
    case message::MT_CANCEL_ORDER_REQ:
      return ParseOrderAndCall(f, "on_cancel_order_req_cb", h.cancel_order_req);
    case message::MT_QUERY_ORDER_REQ:
      return ParseOrderAndCall(f, "on_query_order_req_cb", h.query_order_req);
    case message::MT_QUERY_CASH_REQ:
      return CallEmpty("on_query_cash_req_cb", h.query_cash_req);
    case message::MT_QUERY_POSITION_REQ:
      return ParseAndCall<message::Position>(f, "on_query_position_req_cb", h.query_position_req);
    case message::MT_QUERY_UNFINISHED_ORDERS_RSP:
      return ParseAndCall<message::QueryOrderRsp>(f, "on_query_unfinished_orders_cb",
                                                  h.unfinished_orders);
    default:
      break;
  }
  LOG(ERROR) << "libovra: skipped a frame of unhandled type " << f.type << " ("
             << FrameTypeName(f.type) << ", " << f.payload_size << " bytes)";
  // Next has already consumed the frame, so the loop carries on with the one behind it.
  return FrameEnd::kDone;
}

}  // namespace

DispatchEnd DispatchFrames(wire::FrameDecoder& decoder, const LinkHandlers& handlers,
                           const std::function<bool()>& keep_going) {
  wire::Frame f;
  for (;;) {
    // Asked before Next, so after a stop no further frame is taken: with three frames buffered and
    // a handler that ends the link during the first, the other two are not delivered.
    if (!keep_going()) return DispatchEnd::kStopped;
    const wire::DecodeResult r = decoder.Next(&f);
    if (r == wire::DecodeResult::kNeedMore) return DispatchEnd::kNeedMore;
    if (r == wire::DecodeResult::kBadLength) return DispatchEnd::kBadLength;
    if (DispatchFrame(f, handlers) == FrameEnd::kUnparsable) return DispatchEnd::kUnparsable;
  }
}

const char* FrameTypeName(std::uint32_t type) {
  if (type == wire::kHeartbeatType) return "heartbeat";
  if (message::MsgType_IsValid(static_cast<int>(type)))
    return message::MsgType_Name(static_cast<message::MsgType>(type)).c_str();
  return "unknown";
}

void LogHandlerThrew(const char* what, const char* why) {
  // Streaming a null char pointer is undefined, hence the separate branch.
  if (why != nullptr)
    LOG(ERROR) << "libovra: handler " << what << " threw: " << why;
  else
    LOG(ERROR) << "libovra: handler " << what << " threw an unknown exception";
}

}  // namespace ovra
