// Wire codec of the broker front link, shared by the trader API and the front simulator.
//
// Every message is one frame: a fixed 108-byte FrameHeader followed by at most one
// fixed-size record, carried byte for byte as declared in trader_records.h (or one of the
// small link records below). All integers, in the header and in the records, are in the
// byte order of x86-64 (little endian); both ends are built from the same headers.
//
//   offset size field
//   0      4    length       whole frame, header included
//   4      2    magic        0x4654 ("TF")
//   6      2    function     FrontFunction
//   8      4    request_id   echoed from the request on its responses; 0 otherwise
//   12     4    sequence_no  private-flow sequence number of a return (unsigned, wraps
//                            from 4294967295 to 0; see flow_sequence.h); 0 otherwise
//   16     1    is_last      1 on the last frame answering a request
//   17     1    flags        kFlagRecordAbsent, kFlagInfoPresent
//   18     2    reserved     zero
//   20     88   rsp_info     CSecurityFtdcRspInfoField (error id, GBK error text)
//   108    n    record       n = RecordSize(function), or 0 with kFlagRecordAbsent
//
// A frame is malformed when its magic is wrong, its function unknown, its length shorter
// than the header or its body size neither the function's record size nor (with the
// record-absent flag) zero. Lengths are checked before anything is copied; the largest
// frame is kMaxFrameSize bytes, so readers never allocate by a length from the network.
//
// Stateless functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trader_records.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the front link carries records in little-endian byte order"
#endif

namespace frontwire {

enum FrontFunction : uint16_t {
  kHeartbeat = 1,                // no record; either side, the front answers with one
  kSubscribe = 2,                // SubscribeRecord; API to front after connecting
  kSubscribeAck = 3,             // SubscribeRecord; front to API when the flow starts
  kReqUserLogin = 10,            // CSecurityFtdcReqUserLoginField
  kRspUserLogin = 11,            // LoginAnswerRecord
  kReqOrderInsert = 12,          // CSecurityFtdcInputOrderField
  kRspOrderInsert = 13,          // CSecurityFtdcInputOrderField
  kReqOrderAction = 14,          // CSecurityFtdcOrderActionField
  kRspOrderAction = 15,          // CSecurityFtdcOrderActionField
  kReqQryTradingAccount = 16,    // CSecurityFtdcQryTradingAccountField
  kRspQryTradingAccount = 17,    // CSecurityFtdcTradingAccountField
  kReqQryOrder = 18,             // CSecurityFtdcQryOrderField
  kRspQryOrder = 19,             // CSecurityFtdcOrderField
  kReqQryTrade = 20,             // CSecurityFtdcQryTradeField
  kRspQryTrade = 21,             // CSecurityFtdcTradeField
  kReqQryInvestorPosition = 22,  // CSecurityFtdcQryInvestorPositionField
  kRspQryInvestorPosition = 23,  // CSecurityFtdcInvestorPositionField
  kRtnOrder = 30,                // CSecurityFtdcOrderField, private flow
  kRtnTrade = 31,                // CSecurityFtdcTradeField, private flow
  kErrRtnOrderInsert = 32,       // CSecurityFtdcInputOrderField + rsp_info, private flow
  kErrRtnOrderAction = 33,       // CSecurityFtdcOrderActionField + rsp_info, private flow
};

constexpr uint16_t kMagic = 0x4654;
constexpr uint8_t kFlagRecordAbsent = 0x01;  // the frame carries no record
constexpr uint8_t kFlagInfoPresent = 0x02;   // rsp_info is meaningful

struct FrameHeader {
  uint32_t length;
  uint16_t magic;
  uint16_t function;
  int32_t request_id;
  uint32_t sequence_no;
  uint8_t is_last;
  uint8_t flags;
  uint8_t reserved[2];
  CSecurityFtdcRspInfoField rsp_info;
};
static_assert(sizeof(FrameHeader) == 108);
static_assert(offsetof(FrameHeader, function) == 6);
static_assert(offsetof(FrameHeader, request_id) == 8);
static_assert(offsetof(FrameHeader, sequence_no) == 12);
static_assert(offsetof(FrameHeader, is_last) == 16);
static_assert(offsetof(FrameHeader, flags) == 17);
static_assert(offsetof(FrameHeader, rsp_info) == 20);

// Flow numbers of SubscribeRecord.
constexpr int32_t kPrivateFlow = 1;
constexpr int32_t kPublicFlow = 2;

// Subscription of one flow. In kSubscribe, resume_type is a TraderFlowResume and
// start_after the last sequence number the API already has (returns that follow it are
// replayed; ignored for TERT_RESTART and TERT_QUICK). In kSubscribeAck, start_after is the
// sequence number after which the returns will follow. Sequence numbers are unsigned and
// compared as flow_sequence.h says.
struct SubscribeRecord {
  int32_t flow;
  int32_t resume_type;
  uint32_t start_after;
  int32_t reserved;
};
static_assert(sizeof(SubscribeRecord) == 16);

// Login answer: the login record and the front's request limit per second (0: none).
struct LoginAnswerRecord {
  CSecurityFtdcRspUserLoginField login;
  int32_t max_requests_per_second;
  int32_t reserved;
};
static_assert(sizeof(LoginAnswerRecord) == 128);
static_assert(offsetof(LoginAnswerRecord, max_requests_per_second) == 120);

constexpr std::size_t kHeaderSize = sizeof(FrameHeader);
constexpr std::size_t kMaxRecordSize = sizeof(CSecurityFtdcOrderField);
constexpr std::size_t kMaxFrameSize = kHeaderSize + kMaxRecordSize;

// Record size of a function (0 for the heartbeat), or -1 for an unknown function.
int RecordSize(uint16_t function);

// True for the functions that answer a request (they end with is_last).
bool IsResponse(uint16_t function);

// True for the returns of the private flow.
bool IsFlowReturn(uint16_t function);

// Readable name of a function, for log lines.
const char* FunctionName(uint16_t function);

// A decoded frame; record points into the decoder's input and stays valid as long as it.
struct Frame {
  FrameHeader header;
  const char* record;  // null when the frame carries none
  std::size_t record_size;
};

enum class DecodeStatus { kFrame, kNeedMore, kMalformed };

// Decodes the frame at the start of [data, data + size). kFrame: *frame is filled and
// *consumed holds its length. kNeedMore: a whole frame has not arrived yet. kMalformed:
// *error says why; the stream cannot be resynchronised and must be closed.
DecodeStatus DecodeFrame(const char* data, std::size_t size, Frame* frame, std::size_t* consumed,
                         std::string* error);

// Appends one encoded frame to *out. record may be null (record-absent frame) only when
// record_size is 0; record_size must equal RecordSize(function) otherwise. info may be
// null. Returns false, appending nothing, when the sizes do not match.
bool EncodeFrame(uint16_t function, int32_t request_id, bool is_last, uint32_t sequence_no,
                 const CSecurityFtdcRspInfoField* info, const void* record, std::size_t record_size,
                 std::string* out);

// Typed form of EncodeFrame for a present record.
template <typename Record>
bool EncodeRecord(uint16_t function, int32_t request_id, bool is_last, uint32_t sequence_no,
                  const CSecurityFtdcRspInfoField* info, const Record& record, std::string* out) {
  return EncodeFrame(function, request_id, is_last, sequence_no, info, &record, sizeof(Record),
                     out);
}

// Copies a decoded frame's record into a zeroed Record. Returns false when the frame
// carries no record or one of another size.
template <typename Record>
bool ReadRecord(const Frame& frame, Record* out) {
  std::memset(static_cast<void*>(out), 0, sizeof(Record));
  if (frame.record == nullptr || frame.record_size != sizeof(Record)) return false;
  std::memcpy(static_cast<void*>(out), frame.record, sizeof(Record));
  return true;
}

}  // namespace frontwire
