/*
 * Cuts a buffer of received bytes into frames and turns them into calls on the host and, through
 * it, on the user's callbacks. The loop at the end decodes one frame, hands it on and asks the
 * host whether to continue. A private-flow return is first checked against the position in
 * PrivateFlow, which a subscription answer sets and accepted returns move forward. The callbacks
 * get pointers to records on this stack, captured by reference, so CallSpi must run its function
 * before it returns.
 */
#include "front_dispatch.h"

#include <easylogging++.h>

#include "flow_sequence.h"

namespace traderapi {
namespace {

using namespace frontwire;

// False when the private-flow return must be dropped; logs drops and gaps.
bool AcceptFlowReturn(PrivateFlow* flow, const FrameHeader& header) {
  // The caller still stores this return's number as the position, but known stays false until the
  // subscription answer.
  if (!flow->known) return true;  // no subscription answer yet: nothing to compare with
  const FlowPlace place = PlaceInFlow(flow->last_sequence, header.sequence_no);
  if (place == FlowPlace::kNext) return true;
  const std::string numbered = std::string("trader api: ") + FunctionName(header.function) +
                               " numbered " + std::to_string(header.sequence_no);
  const std::string position = std::to_string(flow->last_sequence);
  // With position 7 and number 10, returns 8 and 9 are missing. The return is accepted and the
  // position becomes 10, so an 8 arriving later is dropped as already delivered.
  if (place == FlowPlace::kAhead) {
    flow->log.Write(false, numbered + " delivered after a gap: the returns after " + position +
                               " before it did not arrive");
    return true;
  }
  flow->log.Write(place == FlowPlace::kOutOfRange, numbered + " dropped: " + FlowPlaceName(place) +
                                                       " (last received " + position + ")");
  return false;
}

void DispatchFrame(const Frame& frame, PrivateFlow* flow, FrontFrameHost& host) {
  const FrameHeader& h = frame.header;
  // Tied to the last frame, so an answer of three frames is counted once, and done before the
  // callback runs.
  if (IsResponse(h.function) && h.is_last) host.OnRequestAnswered();
  // The frame is const while the callbacks take a non-const pointer, so they get a copy, or null
  // when the frame carries no info.
  CSecurityFtdcRspInfoField info_copy = h.rsp_info;
  CSecurityFtdcRspInfoField* info = (h.flags & kFlagInfoPresent) ? &info_copy : nullptr;
  const int request_id = h.request_id;
  const bool last = h.is_last != 0;
  if (IsFlowReturn(h.function)) {
    // A dropped return leaves here, before the position changes and before a callback can run.
    if (!AcceptFlowReturn(flow, h)) return;
    // Moved before the record is read, so a return whose record proves unreadable still counts as
    // received.
    flow->last_sequence = h.sequence_no;
  }
  switch (h.function) {
    case kHeartbeat:
      break;
    case kSubscribeAck: {
      SubscribeRecord ack;
      // An unreadable answer, or one for another flow, leaves the position alone. With start_after
      // 41, the return due next is 42.
      if (ReadRecord(frame, &ack) && ack.flow == kPrivateFlow) {
        flow->last_sequence = ack.start_after;
        flow->known = true;
      }
      break;
    }
    case kRspUserLogin: {
      LoginAnswerRecord answer;
      const bool present = ReadRecord(frame, &answer);
      // The host learns the outcome before the user's callback does; both get null if the record
      // could not be read.
      host.OnLoginAnswer(present ? &answer : nullptr, last);
      host.CallSpi([&](CSecurityFtdcTraderSpi* spi) {
        spi->OnRspUserLogin(present ? &answer.login : nullptr, info, request_id, last);
      });
      break;
    }
    case kRspOrderInsert:
    case kErrRtnOrderInsert: {
      CSecurityFtdcInputOrderField order;
      // A missing record becomes null instead of ending the case, so the callback still receives
      // the error info, and for an answer the request id and last flag too.
      CSecurityFtdcInputOrderField* p = ReadRecord(frame, &order) ? &order : nullptr;
      if (h.function == kRspOrderInsert) {
        host.CallSpi(
            [&](CSecurityFtdcTraderSpi* spi) { spi->OnRspOrderInsert(p, info, request_id, last); });
      } else {
        host.CallSpi([&](CSecurityFtdcTraderSpi* spi) { spi->OnErrRtnOrderInsert(p, info); });
      }
      break;
    }
    case kRspOrderAction:
    case kErrRtnOrderAction: {
      CSecurityFtdcOrderActionField action;
      CSecurityFtdcOrderActionField* p = ReadRecord(frame, &action) ? &action : nullptr;
      if (h.function == kRspOrderAction) {
        host.CallSpi(
            [&](CSecurityFtdcTraderSpi* spi) { spi->OnRspOrderAction(p, info, request_id, last); });
      } else {
        host.CallSpi([&](CSecurityFtdcTraderSpi* spi) { spi->OnErrRtnOrderAction(p, info); });
      }
      break;
    }
    case kRspQryTradingAccount: {
      CSecurityFtdcTradingAccountField account;
      CSecurityFtdcTradingAccountField* p = ReadRecord(frame, &account) ? &account : nullptr;
      host.CallSpi([&](CSecurityFtdcTraderSpi* spi) {
        spi->OnRspQryTradingAccount(p, info, request_id, last);
      });
      break;
    }
    case kRspQryOrder:
    case kRtnOrder: {
      CSecurityFtdcOrderField order;
      CSecurityFtdcOrderField* p = ReadRecord(frame, &order) ? &order : nullptr;
      if (h.function == kRspQryOrder) {
        host.CallSpi(
            [&](CSecurityFtdcTraderSpi* spi) { spi->OnRspQryOrder(p, info, request_id, last); });
      } else if (p != nullptr) {
        // This callback takes the record alone, so without one there is nothing to pass on. A
        // query answer is still delivered with null, since its last flag tells the user that the
        // query has ended.
        host.CallSpi([&](CSecurityFtdcTraderSpi* spi) { spi->OnRtnOrder(p); });
      }
      break;
    }
    case kRspQryTrade:
    case kRtnTrade: {
      CSecurityFtdcTradeField trade;
      CSecurityFtdcTradeField* p = ReadRecord(frame, &trade) ? &trade : nullptr;
      if (h.function == kRspQryTrade) {
        host.CallSpi(
            [&](CSecurityFtdcTraderSpi* spi) { spi->OnRspQryTrade(p, info, request_id, last); });
      } else if (p != nullptr) {
        host.CallSpi([&](CSecurityFtdcTraderSpi* spi) { spi->OnRtnTrade(p); });
      }
      break;
    }
    case kRspQryInvestorPosition: {
      CSecurityFtdcInvestorPositionField position;
      CSecurityFtdcInvestorPositionField* p = ReadRecord(frame, &position) ? &position : nullptr;
      host.CallSpi([&](CSecurityFtdcTraderSpi* spi) {
        spi->OnRspQryInvestorPosition(p, info, request_id, last);
      });
      break;
    }
    default:
      // The frame's length is already counted as consumed, so skipping it keeps the stream in
      // step.
      LOG(ERROR) << "trader api: unexpected " << FunctionName(h.function)
                 << " frame from the front skipped";
      break;
  }
}

}  // namespace

// On return *consumed covers whole frames, and the caller must present the rest again with more
// bytes behind it. Given 100 bytes holding frames of 40 and 45, it is 85 and the last 15 wait.
DispatchEnd DispatchFrontFrames(const char* data, std::size_t size, PrivateFlow* flow,
                                FrontFrameHost& host, std::size_t* consumed, std::string* error) {
  *consumed = 0;
  for (;;) {
    Frame frame;
    std::size_t length = 0;
    const DecodeStatus status =
        DecodeFrame(data + *consumed, size - *consumed, &frame, &length, error);
    if (status == DecodeStatus::kNeedMore) return DispatchEnd::kNeedMore;
    // Frames before the malformed one have already been dispatched and counted; the malformed one
    // is not in *consumed.
    if (status == DecodeStatus::kMalformed) return DispatchEnd::kMalformed;
    *consumed += length;
    DispatchFrame(frame, flow, host);
    // Asked after every frame because a callback may change the host's answer. The frame just
    // dispatched is already counted, so resuming from *consumed does not deliver it twice.
    if (!host.KeepDispatching()) return DispatchEnd::kStopped;
  }
}

}  // namespace traderapi
