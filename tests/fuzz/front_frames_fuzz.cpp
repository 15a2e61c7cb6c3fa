// The broker front's byte stream into the gateway's session: bytes go through the trader
// API's frame decoder (frontwire::DecodeFrame) and every decoded frame is delivered to the
// real session's callbacks (OvraLtsstk) with the same switch as the API's dispatch
// (TraderApiImpl::Dispatch): records copied into zeroed structs, absent records as null,
// returns of the private flow at or before the last sequence number skipped (compared as
// flow_sequence.h says). A malformed frame loses the connection (OnFrontDisconnected, then
// OnFrontConnected: the rest of the input is the next connection). The doubles stand in
// for the platform library and the trader API.
//
// Before the stream the session is logged in (front 1, session 1), two orders were placed
// (keys 1:1:1 and 1:1:2) and the platform reported two unfinished orders (1:1:2 and
// 1:1:7), so order and trade returns and the reconciliation answers find known orders.
// Input: byte 0 + 1 = how many bytes arrive at a time; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "api.pb.h"
#include "flow_sequence.h"
#include "front_wire.h"
#include "fuzz_gateway.h"
#include "globals.h"
#include "handlers.h"
#include "ovraltsstk.h"
#include "td.pb.h"

namespace {

constexpr int kReasonMalformedFrame = 0x2002;  // as the trader API reports it

struct Flow {
  uint32_t last_sequence = 0;
  bool known = false;
};

void Dispatch(CSecurityFtdcTraderSpi* spi, const frontwire::Frame& frame, Flow* flow) {
  using namespace frontwire;
  const FrameHeader& h = frame.header;
  CSecurityFtdcRspInfoField info_copy = h.rsp_info;
  CSecurityFtdcRspInfoField* info = (h.flags & kFlagInfoPresent) ? &info_copy : nullptr;
  const int request_id = h.request_id;
  const bool last = h.is_last != 0;
  if (IsFlowReturn(h.function)) {
    const FlowPlace place = PlaceInFlow(flow->last_sequence, h.sequence_no);
    if (flow->known && (place == FlowPlace::kDelivered || place == FlowPlace::kOutOfRange)) return;
    flow->last_sequence = h.sequence_no;
  }
  switch (h.function) {
    case kSubscribeAck: {
      SubscribeRecord ack;
      if (ReadRecord(frame, &ack) && ack.flow == kPrivateFlow) {
        flow->last_sequence = ack.start_after;
        flow->known = true;
      }
      break;
    }
    case kRspUserLogin: {
      LoginAnswerRecord answer;
      const bool present = ReadRecord(frame, &answer);
      spi->OnRspUserLogin(present ? &answer.login : nullptr, info, request_id, last);
      break;
    }
    case kRspOrderInsert:
    case kErrRtnOrderInsert: {
      CSecurityFtdcInputOrderField order;
      CSecurityFtdcInputOrderField* p = ReadRecord(frame, &order) ? &order : nullptr;
      if (h.function == kRspOrderInsert)
        spi->OnRspOrderInsert(p, info, request_id, last);
      else
        spi->OnErrRtnOrderInsert(p, info);
      break;
    }
    case kRspOrderAction:
    case kErrRtnOrderAction: {
      CSecurityFtdcOrderActionField action;
      CSecurityFtdcOrderActionField* p = ReadRecord(frame, &action) ? &action : nullptr;
      if (h.function == kRspOrderAction)
        spi->OnRspOrderAction(p, info, request_id, last);
      else
        spi->OnErrRtnOrderAction(p, info);
      break;
    }
    case kRspQryTradingAccount: {
      CSecurityFtdcTradingAccountField account;
      CSecurityFtdcTradingAccountField* p = ReadRecord(frame, &account) ? &account : nullptr;
      spi->OnRspQryTradingAccount(p, info, request_id, last);
      break;
    }
    case kRspQryOrder:
    case kRtnOrder: {
      CSecurityFtdcOrderField order;
      CSecurityFtdcOrderField* p = ReadRecord(frame, &order) ? &order : nullptr;
      if (h.function == kRspQryOrder)
        spi->OnRspQryOrder(p, info, request_id, last);
      else if (p != nullptr)
        spi->OnRtnOrder(p);
      break;
    }
    case kRspQryTrade:
    case kRtnTrade: {
      CSecurityFtdcTradeField trade;
      CSecurityFtdcTradeField* p = ReadRecord(frame, &trade) ? &trade : nullptr;
      if (h.function == kRspQryTrade)
        spi->OnRspQryTrade(p, info, request_id, last);
      else if (p != nullptr)
        spi->OnRtnTrade(p);
      break;
    }
    case kRspQryInvestorPosition: {
      CSecurityFtdcInvestorPositionField position;
      CSecurityFtdcInvestorPositionField* p = ReadRecord(frame, &position) ? &position : nullptr;
      spi->OnRspQryInvestorPosition(p, info, request_id, last);
      break;
    }
    default:  // heartbeats, and requests a front should not send: skipped
      break;
  }
}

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

  const size_t chunk = data[0] + 1u;
  ++data;
  --size;
  Flow flow;
  std::string buffer;
  for (size_t at = 0; at < size;) {
    const size_t n = size - at < chunk ? size - at : chunk;
    buffer.append(reinterpret_cast<const char*>(data + at), n);
    at += n;
    size_t offset = 0;
    for (;;) {
      frontwire::Frame frame;
      size_t consumed = 0;
      std::string error;
      const frontwire::DecodeStatus status = frontwire::DecodeFrame(
          buffer.data() + offset, buffer.size() - offset, &frame, &consumed, &error);
      if (status == frontwire::DecodeStatus::kNeedMore) break;
      if (status == frontwire::DecodeStatus::kMalformed) {
        session->OnFrontDisconnected(kReasonMalformedFrame);
        session->OnFrontConnected();  // the rest of the input is the next connection
        offset = buffer.size();
        break;
      }
      if (consumed == 0 || consumed > buffer.size() - offset) abort();  // decoder contract
      Dispatch(session, frame, &flow);
      offset += consumed;
    }
    buffer.erase(0, offset);
  }
  FuzzGatewayReset();
  return 0;
}
