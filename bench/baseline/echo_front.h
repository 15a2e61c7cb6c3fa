// EchoFront: what bench-echo-peer answers with --front. It plays the broker front for the
// gateway's trader API (front_wire.h) at the echo peer's cost: no books, no matching, no
// flow kept for replay. Heartbeats are answered; a login is accepted with fixed ids and
// followed by the acknowledgement of the private-flow subscription; a query is answered
// with no record; an order insert is accepted and filled at once at its limit price: the
// insert answer, order return '3', trade return and order return '0', the returns numbered
// on the private flow. The records name the order as the front does (front id, session id,
// order reference, exchange order number, trade id), so the gateway handles them as it
// handles the front simulator's. Other functions get no answer.
//
// Threads: one (the peer's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "front_wire.h"

namespace baseline {

class EchoFront {
 public:
  // The front and session ids every login gets.
  static constexpr std::int32_t kFrontId = 1;
  static constexpr std::int32_t kSessionId = 1;

  // Appends the answers to one whole frame (`length` bytes, header included) to `out`.
  void Answer(const char* frame, std::size_t length, std::vector<char>& out);

 private:
  // Appends one frame; `record` null: the record-absent flag.
  void Put(std::vector<char>& out, std::uint16_t function, std::int32_t request_id,
           std::uint32_t sequence_no, bool info, const void* record, std::size_t size);
  void Login(std::int32_t request_id, std::vector<char>& out);
  void Insert(const CSecurityFtdcInputOrderField& req, std::int32_t request_id,
              std::vector<char>& out);

  std::uint32_t last_sequence_ = 0;  // the private flow's last return
  std::uint64_t orders_ = 0;         // exchange order numbers and trade ids handed out
  bool private_subscribed_ = false;
  std::int32_t private_resume_type_ = 0;
};

}  // namespace baseline
