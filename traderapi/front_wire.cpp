/*
 * Turns byte buffers into frames and back for a fixed header followed by at most one fixed-size
 * record. RecordSize is the table both directions rest on: DecodeFrame and EncodeFrame look the
 * function number up there first and refuse any frame whose record does not match. Decoding checks
 * the whole header before it waits for the record, and the frame it yields points into the
 * caller's buffer. Nothing is kept between calls, so a caller reading a stream drops the consumed
 * bytes itself and calls again with the rest.
 */
#include "front_wire.h"

#include <cstring>

namespace frontwire {

// A new function number needs a case here first, since without one both codec directions refuse
// it. Zero and -1 must stay distinct: zero is a known function without a record, -1 an unknown
// one.
int RecordSize(uint16_t function) {
  switch (function) {
    case kHeartbeat:
      return 0;
    case kSubscribe:
    case kSubscribeAck:
      return sizeof(SubscribeRecord);
    case kReqUserLogin:
      return sizeof(CSecurityFtdcReqUserLoginField);
    case kRspUserLogin:
      return sizeof(LoginAnswerRecord);
    case kReqOrderInsert:
    case kRspOrderInsert:
    case kErrRtnOrderInsert:
      return sizeof(CSecurityFtdcInputOrderField);
    case kReqOrderAction:
    case kRspOrderAction:
    case kErrRtnOrderAction:
      return sizeof(CSecurityFtdcOrderActionField);
    case kReqQryTradingAccount:
      return sizeof(CSecurityFtdcQryTradingAccountField);
    case kRspQryTradingAccount:
      return sizeof(CSecurityFtdcTradingAccountField);
    case kReqQryOrder:
      return sizeof(CSecurityFtdcQryOrderField);
    case kReqQryTrade:
      return sizeof(CSecurityFtdcQryTradeField);
    case kRspQryOrder:
    case kRtnOrder:
      return sizeof(CSecurityFtdcOrderField);
    case kRspQryTrade:
    case kRtnTrade:
      return sizeof(CSecurityFtdcTradeField);
    case kReqQryInvestorPosition:
      return sizeof(CSecurityFtdcQryInvestorPositionField);
    case kRspQryInvestorPosition:
      return sizeof(CSecurityFtdcInvestorPositionField);
    default:
      return -1;
  }
}

bool IsResponse(uint16_t function) {
  switch (function) {
    case kRspUserLogin:
    case kRspOrderInsert:
    case kRspOrderAction:
    case kRspQryTradingAccount:
    case kRspQryOrder:
    case kRspQryTrade:
    case kRspQryInvestorPosition:
      return true;
    default:
      return false;
  }
}

// No function is both a flow return and a response: error returns carry rsp_info, yet IsResponse
// is false for them.
bool IsFlowReturn(uint16_t function) {
  return function == kRtnOrder || function == kRtnTrade || function == kErrRtnOrderInsert ||
         function == kErrRtnOrderAction;
}

// The names are string literals, so the pointer stays valid and nobody frees it. An unknown number
// gives a text too, not null, so the result can be appended to a message directly.
const char* FunctionName(uint16_t function) {
  switch (function) {
    case kHeartbeat:
      return "Heartbeat";
    case kSubscribe:
      return "Subscribe";
    case kSubscribeAck:
      return "SubscribeAck";
    case kReqUserLogin:
      return "ReqUserLogin";
    case kRspUserLogin:
      return "RspUserLogin";
    case kReqOrderInsert:
      return "ReqOrderInsert";
    case kRspOrderInsert:
      return "RspOrderInsert";
    case kReqOrderAction:
      return "ReqOrderAction";
    case kRspOrderAction:
      return "RspOrderAction";
    case kReqQryTradingAccount:
      return "ReqQryTradingAccount";
    case kRspQryTradingAccount:
      return "RspQryTradingAccount";
    case kReqQryOrder:
      return "ReqQryOrder";
    case kRspQryOrder:
      return "RspQryOrder";
    case kReqQryTrade:
      return "ReqQryTrade";
    case kRspQryTrade:
      return "RspQryTrade";
    case kReqQryInvestorPosition:
      return "ReqQryInvestorPosition";
    case kRspQryInvestorPosition:
      return "RspQryInvestorPosition";
    case kRtnOrder:
      return "RtnOrder";
    case kRtnTrade:
      return "RtnTrade";
    case kErrRtnOrderInsert:
      return "ErrRtnOrderInsert";
    case kErrRtnOrderAction:
      return "ErrRtnOrderAction";
    default:
      return "unknown";
  }
}

DecodeStatus DecodeFrame(const char* data, std::size_t size, Frame* frame, std::size_t* consumed,
                         std::string* error) {
  if (size < kHeaderSize) {
    // Check what has arrived of the header early, so garbage is refused at once.
    if (size >= 6) {
      // Six bytes cover the length and the magic. The copy avoids a misaligned read: a login
      // request takes 108 + 205 = 313 bytes, so the next frame can start at an odd address.
      uint16_t magic;
      std::memcpy(&magic, data + 4, sizeof magic);
      if (magic != kMagic) {
        *error = "bad magic";
        return DecodeStatus::kMalformed;
      }
    }
    return DecodeStatus::kNeedMore;
  }
  FrameHeader header;
  std::memcpy(&header, data, kHeaderSize);
  if (header.magic != kMagic) {
    *error = "bad magic";
    return DecodeStatus::kMalformed;
  }
  int expected = RecordSize(header.function);
  if (expected < 0) {
    *error = "unknown function " + std::to_string(header.function);
    return DecodeStatus::kMalformed;
  }
  // The lower bound must hold before the subtraction below, which is unsigned: a length of 100
  // would wrap to a huge body size. The upper bound is 108 + 600 = 708.
  if (header.length < kHeaderSize || header.length > kMaxFrameSize) {
    *error = "bad frame length " + std::to_string(header.length);
    return DecodeStatus::kMalformed;
  }
  std::size_t body = header.length - kHeaderSize;
  bool absent = (header.flags & kFlagRecordAbsent) != 0;
  // An order return must have length 708, or 108 with the absent flag. A heartbeat has length 108
  // either way.
  if (absent ? body != 0 : body != static_cast<std::size_t>(expected)) {
    *error = std::string("record size ") + std::to_string(body) + " does not fit " +
             FunctionName(header.function);
    return DecodeStatus::kMalformed;
  }
  if (header.is_last > 1 || (header.flags & ~(kFlagRecordAbsent | kFlagInfoPresent)) != 0) {
    *error = "bad flags";
    return DecodeStatus::kMalformed;
  }
  // Waiting comes only after the header has passed, so a bad one is refused without its record.
  // Until here neither *frame nor *consumed has been written.
  if (size < header.length) return DecodeStatus::kNeedMore;
  frame->header = header;
  frame->record = (absent || expected == 0) ? nullptr : data + kHeaderSize;
  frame->record_size = absent ? 0 : body;
  *consumed = header.length;
  return DecodeStatus::kFrame;
}

bool EncodeFrame(uint16_t function, int32_t request_id, bool is_last, uint32_t sequence_no,
                 const CSecurityFtdcRspInfoField* info, const void* record, std::size_t record_size,
                 std::string* out) {
  int expected = RecordSize(function);
  if (expected < 0) return false;
  bool absent = record == nullptr;
  // From here on record_size is 0 or the table's size, so the narrowing to 32 bits below loses
  // nothing.
  if (absent ? record_size != 0 : record_size != static_cast<std::size_t>(expected)) {
    return false;
  }
  FrameHeader header;
  // Clears reserved and, when info is null, rsp_info, so no stray stack bytes go out.
  std::memset(&header, 0, sizeof header);
  header.length = static_cast<uint32_t>(kHeaderSize + record_size);
  header.magic = kMagic;
  header.function = function;
  header.request_id = request_id;
  header.sequence_no = sequence_no;
  header.is_last = is_last ? 1 : 0;
  // A heartbeat has no record to miss, so it goes out without the flag.
  header.flags = (absent && expected != 0) ? kFlagRecordAbsent : 0;
  if (info != nullptr) {
    header.flags |= kFlagInfoPresent;
    header.rsp_info = *info;
  }
  out->append(reinterpret_cast<const char*>(&header), kHeaderSize);
  if (!absent) out->append(static_cast<const char*>(record), record_size);
  return true;
}

}  // namespace frontwire
