// The platform link's byte stream into the gateway: bytes go through libovra's own frame
// dispatch (frame_dispatch.h: the decoder, the parse by type and the handler calls that
// PlatformLink uses) into the gateway's real handlers, registered in a handler table as
// main registers them with libovra. A bad length or an unparsable payload ends the
// dispatch; the target then loses the link as PlatformLink does (disconnected + error
// event) and the rest of the input is the next connection. The doubles stand in for the
// library's send functions and for the trader API.
//
// Input: byte 0 = bit 7 set: a broker session is logged in before the stream starts;
// bits 0-6 + 1 = how many bytes are handed to the decoder at a time (as reads would).
// The rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frame_codec.h"
#include "frame_dispatch.h"
#include "fuzz_gateway.h"
#include "handlers.h"
#include "link_handlers.h"
#include "ovra.h"

namespace {

const ovra::LinkHandlers& GatewayHandlers() {
  static ovra::LinkHandlers* const handlers = [] {
    auto* h = new ovra::LinkHandlers;
    h->login_req = on_login_req_cb;
    h->logout_req = on_logout_req_cb;
    h->place_order_req = on_place_order_req_cb;
    h->cancel_order_req = on_cancel_order_req_cb;
    h->query_order_req = on_query_order_req_cb;
    h->query_cash_req = on_query_cash_req_cb;
    h->query_position_req = on_query_position_req_cb;
    h->connected = on_connected_cb;
    h->disconnected = on_disconnected_cb;
    h->error = on_error_cb;
    h->unfinished_orders = on_query_unfinished_orders_cb;
    return h;
  }();
  return *handlers;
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

  const ovra::LinkHandlers& handlers = GatewayHandlers();
  const auto always = [] { return true; };
  on_connected_cb();
  ovra::wire::FrameDecoder decoder;
  for (size_t at = 0; at < size;) {
    const size_t n = size - at < chunk ? size - at : chunk;
    decoder.Append(data + at, n);
    at += n;
    switch (ovra::DispatchFrames(decoder, handlers, always)) {
      case ovra::DispatchEnd::kNeedMore:
        break;
      case ovra::DispatchEnd::kBadLength:
      case ovra::DispatchEnd::kUnparsable:
        LinkLost();
        decoder.Reset();
        on_connected_cb();  // the rest of the input is the next connection
        break;
      case ovra::DispatchEnd::kStopped:
        abort();  // keep_going never says stop here
    }
  }
  FuzzGatewayReset();
  return 0;
}
