/*
 * Turns one request frame into zero or more answer frames appended to the caller's buffer; nothing
 * here does I/O. Answer copies the header out, picks a case by function code and hands logins and
 * inserts to their own builders, and what goes out is framed by Put. Two pieces of state outlive a
 * call: the private-flow subscription, which a later login acknowledges, and the counters that
 * number orders and returns. A subscription therefore has to arrive before the login that should
 * acknowledge it.
 */
#include "echo_front.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace baseline {
namespace {

using namespace frontwire;

// Writes `n` as decimal text into a zero-filled char field.
template <std::size_t N>
void NumberText(char (&field)[N], std::uint64_t n) {
  // std::to_chars writes no terminator; the zero fill supplies it, and the N - 1 limit below keeps
  // the last byte zero.
  std::memset(field, 0, N);
  std::to_chars(field, field + N - 1, n);
}

// Text longer than N - 1 characters is cut, so the field stays terminated.
template <std::size_t N>
void Text(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, std::min(std::strlen(text), N - 1));
}

// Copies a field of the same width from the request.
template <std::size_t N>
void Same(char (&to)[N], const char (&from)[N]) {
  std::memcpy(to, from, N);
  // A source that fills all N bytes loses its last character here to the terminator.
  to[N - 1] = '\0';
}

// The fields that name the account, the instrument and the order, as wide in the order
// and trade records as in the request.
template <typename Record>
void SameNames(Record& to, const CSecurityFtdcInputOrderField& req) {
  Same(to.broker_id, req.broker_id);
  Same(to.investor_id, req.investor_id);
  Same(to.instrument_id, req.instrument_id);
  Same(to.order_ref, req.order_ref);
  Same(to.exchange_id, req.exchange_id);
}

}  // namespace

// The record must not point into `out`, because the resize may move the buffer. With a null record
// `size` is ignored and the frame is the bare header.
void EchoFront::Put(std::vector<char>& out, std::uint16_t function, std::int32_t request_id,
                    std::uint32_t sequence_no, bool info, const void* record, std::size_t size) {
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  header.length = static_cast<std::uint32_t>(sizeof header + (record != nullptr ? size : 0));
  header.magic = kMagic;
  header.function = function;
  header.request_id = request_id;
  header.sequence_no = sequence_no;
  header.is_last = 1;
  header.flags = static_cast<std::uint8_t>((info ? kFlagInfoPresent : 0) |
                                           (record == nullptr ? kFlagRecordAbsent : 0));
  // An offset rather than a pointer, since frames already queued in `out` stay in front and the
  // resize may reallocate.
  const std::size_t at = out.size();
  out.resize(at + header.length);
  std::memcpy(out.data() + at, &header, sizeof header);
  if (record != nullptr) std::memcpy(out.data() + at + sizeof header, record, size);
}

// The caller has already cut the stream into frames: the record size comes from `length`, not from
// the header's own length field.
void EchoFront::Answer(const char* frame, std::size_t length, std::vector<char>& out) {
  FrameHeader header;
  if (length < sizeof header) return;
  std::memcpy(&header, frame, sizeof header);
  const char* record = frame + sizeof header;
  const std::size_t size = length - sizeof header;
  switch (header.function) {
    case kHeartbeat:
      Put(out, kHeartbeat, 0, 0, false, nullptr, 0);
      break;
    case kSubscribe: {
      SubscribeRecord subscribe;
      // The copy below reads a full record, so a frame of another size is dropped unanswered.
      if (size != sizeof subscribe) return;
      std::memcpy(&subscribe, record, sizeof subscribe);
      // Only remembered here; the acknowledgement goes out with the next login.
      if (subscribe.flow == kPrivateFlow) {
        private_subscribed_ = true;
        private_resume_type_ = subscribe.resume_type;
      }
      break;
    }
    case kReqUserLogin:
      Login(header.request_id, out);
      break;
    case kReqQryTradingAccount:
    case kReqQryOrder:
    case kReqQryTrade:
    case kReqQryInvestorPosition:
      // For these four queries the answer's code is the request's plus one. The single frame is
      // marked last, which ends the query with no rows.
      Put(out, static_cast<std::uint16_t>(header.function + 1), header.request_id, 0, false,
          nullptr, 0);
      break;
    case kReqOrderInsert: {
      CSecurityFtdcInputOrderField req;
      if (size != sizeof req) return;
      std::memcpy(&req, record, sizeof req);
      Insert(req, header.request_id, out);
      break;
    }
    default:
      break;
  }
}

void EchoFront::Login(std::int32_t request_id, std::vector<char>& out) {
  LoginAnswerRecord answer;
  std::memset(&answer, 0, sizeof answer);
  Text(answer.login.trading_day, "20270104");
  Text(answer.login.login_time, "09:15:00");
  Text(answer.login.system_name, "echo front");
  answer.login.front_id = kFrontId;
  answer.login.session_id = kSessionId;
  Text(answer.login.max_order_ref, "0");
  Put(out, kRspUserLogin, request_id, 0, true, &answer, sizeof answer);
  if (private_subscribed_) {
    // The flow starts after its last return: nothing is kept to replay.
    SubscribeRecord ack{kPrivateFlow, private_resume_type_, last_sequence_, 0};
    // Each insert advances last_sequence_ by three, so a login after two orders acknowledges with
    // 6.
    Put(out, kSubscribeAck, 0, 0, false, &ack, sizeof ack);
  }
}

void EchoFront::Insert(const CSecurityFtdcInputOrderField& req, std::int32_t request_id,
                       std::vector<char>& out) {
  // The answer echoes the request record under its request id with sequence 0; the three returns
  // below do the reverse, header request id 0 and a sequence number.
  Put(out, kRspOrderInsert, request_id, 0, true, &req, sizeof req);
  // Incremented first, so numbering starts at 1. The same number serves as exchange order number
  // and trade id, which ties the trade to its order.
  const std::uint64_t number = ++orders_;

  CSecurityFtdcOrderField order;
  std::memset(&order, 0, sizeof order);
  SameNames(order, req);
  Same(order.user_id, req.user_id);
  order.price_type = req.price_type;
  order.direction = req.direction;
  Same(order.offset_flag, req.offset_flag);
  Same(order.hedge_flag, req.hedge_flag);
  Same(order.limit_price, req.limit_price);
  order.volume_total_original = req.volume;
  order.request_id = request_id;
  NumberText(order.order_sys_id, number);
  order.order_submit_status = '3';  // accepted
  order.order_status = '3';         // not traded, queueing
  order.volume_total = req.volume;
  order.front_id = kFrontId;
  order.session_id = kSessionId;
  Put(out, kRtnOrder, 0, ++last_sequence_, false, &order, sizeof order);

  CSecurityFtdcTradeField trade;
  std::memset(&trade, 0, sizeof trade);
  SameNames(trade, req);
  std::memcpy(trade.user_id, req.user_id, sizeof req.user_id);  // wider: zeros after it
  NumberText(trade.trade_id, number);
  NumberText(trade.order_sys_id, number);
  trade.direction = req.direction;
  trade.offset_flag = req.offset_flag[0];
  trade.hedge_flag = req.hedge_flag[0];
  // Stops one byte short so that the zero from the memset terminates the price.
  std::memcpy(trade.price, req.limit_price, sizeof trade.price - 1);
  trade.volume = req.volume;
  Text(trade.trade_date, "20270104");
  Text(trade.trade_time, "09:30:00");
  Put(out, kRtnTrade, 0, ++last_sequence_, false, &trade, sizeof trade);

  // Reuses the record of the first return, so both name the same order. For a volume of 100 the
  // first says 0 traded and 100 left, this one 100 traded and 0 left.
  order.order_status = '0';  // all traded
  order.volume_traded = req.volume;
  order.volume_total = 0;
  Put(out, kRtnOrder, 0, ++last_sequence_, false, &order, sizeof order);
}

}  // namespace baseline
