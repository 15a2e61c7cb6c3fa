// The broker front's byte stream into the gateway's session: bytes go through the trader
// API's own frame dispatch (front_dispatch.h: the decoder, the private-flow checks and the
// callbacks that TraderApiImpl uses) into the real session's callbacks (OvraLtsstk). A
// malformed frame ends the dispatch; the target then loses the connection as the API does
// (OnFrontDisconnected(kReasonMalformedFrame), then OnFrontConnected: the rest of the
// input is the next connection), and the flow position carries over as in the API. The
// doubles stand in for the platform library and the trader API. A callback that throws is
// a finding here (the API would log it and go on).
//
// Before the stream the session is logged in (front 1, session 1), two orders were placed
// (keys 1:1:1 and 1:1:2) and the platform reported two unfinished orders (1:1:2 and
// 1:1:7), so order and trade returns and the reconciliation answers find known orders.
// Input: byte 0 + 1 = how many bytes arrive at a time; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api.pb.h"
#include "disconnect_reasons.h"
#include "front_dispatch.h"
#include "fuzz_gateway.h"
#include "globals.h"
#include "handlers.h"
#include "ovraltsstk.h"
#include "td.pb.h"

namespace {

// The API's link state has no part here: every frame goes to the session.
class SessionHost final : public traderapi::FrontFrameHost {
 public:
  explicit SessionHost(CSecurityFtdcTraderSpi* spi) : spi_(spi) {}
  void OnRequestAnswered() override {}
  void OnLoginAnswer(const frontwire::LoginAnswerRecord*, bool) override {}
  void CallSpi(traderapi::SpiCall call) override { call(spi_); }
  bool KeepDispatching() override { return true; }

 private:
  CSecurityFtdcTraderSpi* const spi_;
};

void PlaceOrder(const char* cl_ord_id, const char* sec_id, double price) {
  message::Order order;
  order.set_cl_ord_id(cl_ord_id);
  order.set_exchange("SHSE");
  order.set_sec_id(sec_id);
  order.set_side(1);
  order.set_position_effect(1);
  order.set_order_type(0);
  order.set_price(price);
  order.set_volume(300);
  on_place_order_req_cb(order);
}

void ReportUnfinished() {
  message::QueryOrderRsp answer;
  const struct {
    const char* key;
    const char* cl_ord_id;
    int32_t status;
    double filled;
  } orders[] = {{"1:1:2", "c2", 1, 0}, {"1:1:7", "u7", 2, 100}};
  for (const auto& o : orders) {
    message::Order* order = answer.add_data();
    order->set_order_id(o.key);
    order->set_cl_ord_id(o.cl_ord_id);
    order->set_status(o.status);
    order->set_filled_volume(o.filled);
  }
  on_query_unfinished_orders_cb(answer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzGatewayInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzGatewayReset();
  FuzzGatewayLogIn();
  PlaceOrder("c1", "600000", 10.5);
  PlaceOrder("c2", "600036", 35.0);
  ReportUnfinished();
  OvraLtsstk* session = g_ltsstk;
  SessionHost host(session);

  const size_t chunk = data[0] + 1u;
  ++data;
  --size;
  traderapi::PrivateFlow flow;
  std::string buffer;
  for (size_t at = 0; at < size;) {
    const size_t n = size - at < chunk ? size - at : chunk;
    buffer.append(reinterpret_cast<const char*>(data + at), n);
    at += n;
    size_t consumed = 0;
    std::string error;
    const traderapi::DispatchEnd end = traderapi::DispatchFrontFrames(
        buffer.data(), buffer.size(), &flow, host, &consumed, &error);
    if (consumed > buffer.size()) abort();  // the dispatch's contract
    switch (end) {
      case traderapi::DispatchEnd::kNeedMore:
        buffer.erase(0, consumed);
        break;
      case traderapi::DispatchEnd::kMalformed:
        session->OnFrontDisconnected(traderapi::kReasonMalformedFrame);
        session->OnFrontConnected();  // the rest of the input is the next connection
        buffer.clear();
        break;
      case traderapi::DispatchEnd::kStopped:
        abort();  // the host never says stop
    }
  }
  FuzzGatewayReset();
  return 0;
}
