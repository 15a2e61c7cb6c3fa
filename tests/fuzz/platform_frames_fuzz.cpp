// The platform link's byte stream into the gateway: bytes go through libovra's frame
// decoder and every decoded frame is parsed by its type and delivered to the gateway's
// real handlers, with the same mapping as the library's dispatch (PlatformLink::Dispatch):
// heartbeats and unhandled types are skipped, a bad length or an unparsable payload loses
// the link (disconnected + error event) and the rest of the input is the next connection.
// The doubles stand in for the library's send functions and for the trader API.
//
// Input: byte 0 = bit 7 set: a broker session is logged in before the stream starts;
// bits 0-6 + 1 = how many bytes are handed to the decoder at a time (as reads would).
// The rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api.pb.h"
#include "frame_codec.h"
#include "fuzz_gateway.h"
#include "handlers.h"
#include "msgtype.pb.h"
#include "ovra.h"
#include "td.pb.h"

namespace {

// Returns false when the frame loses the link.
bool Dispatch(const ovra::wire::Frame& f) {
  switch (f.type) {
    case ovra::wire::kHeartbeatType:
      return true;  // a heartbeat with a payload is skipped as unhandled
    case message::MT_LOGIN_REQ: {
      message::BrokerAccount m;
      if (!f.ParseInto(m)) return false;
      on_login_req_cb(m);
      return true;
    }
    case message::MT_LOGOUT_REQ:
      on_logout_req_cb();
      return true;
    case message::MT_PLACE_ORDER_REQ:
    case message::MT_CANCEL_ORDER_REQ:
    case message::MT_QUERY_ORDER_REQ: {
      message::Order m;
      if (!f.ParseInto(m)) return false;
      if (f.type == message::MT_PLACE_ORDER_REQ)
        on_place_order_req_cb(m);
      else if (f.type == message::MT_CANCEL_ORDER_REQ)
        on_cancel_order_req_cb(m);
      else
        on_query_order_req_cb(m);
      return true;
    }
    case message::MT_QUERY_CASH_REQ:
      on_query_cash_req_cb();
      return true;
    case message::MT_QUERY_POSITION_REQ: {
      message::Position m;
      if (!f.ParseInto(m)) return false;
      on_query_position_req_cb(m);
      return true;
    }
    case message::MT_QUERY_UNFINISHED_ORDERS_RSP: {
      message::QueryOrderRsp m;
      if (!f.ParseInto(m)) return false;
      on_query_unfinished_orders_cb(m);
      return true;
    }
    default:
      return true;
  }
}

void LinkLost() {
  on_disconnected_cb();
  on_error_cb(OVRA_E_PROTOCOL);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzGatewayInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzGatewayReset();
  if (data[0] & 0x80) FuzzGatewayLogIn();
  const size_t chunk = (data[0] & 0x7f) + 1u;
  ++data;
  --size;

  on_connected_cb();
  ovra::wire::FrameDecoder decoder;
  ovra::wire::Frame frame;
  for (size_t at = 0; at < size;) {
    const size_t n = size - at < chunk ? size - at : chunk;
    decoder.Append(data + at, n);
    at += n;
    for (;;) {
      const ovra::wire::DecodeResult r = decoder.Next(&frame);
      if (r == ovra::wire::DecodeResult::kNeedMore) break;
      if (r == ovra::wire::DecodeResult::kBadLength || !Dispatch(frame)) {
        LinkLost();
        decoder.Reset();
        on_connected_cb();  // the rest of the input is the next connection
        break;
      }
    }
  }
  FuzzGatewayReset();
  return 0;
}
