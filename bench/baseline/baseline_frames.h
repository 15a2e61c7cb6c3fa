// Frame shapes shared by the baseline forwarder and echo peer.
//
// The baseline stands where the gateway and the broker front stand in the end-to-end
// bench and moves the same number of frames of the same sizes, without translating:
//
//   platform sim --place Order--> forwarder --request (308)--> echo peer
//   platform sim <--PendingNew--  forwarder
//                                 forwarder <--insert answer (308), order return '3' (708),
//                                              trade return (460), order return '0' (708)--
//   platform sim <--New, ExecRpt, Filled--  forwarder
//
// Peer frames are broker front frames (front_wire.h): the same header, function codes and
// record sizes as the gateway's trader API sends and reads, taken from the wire header so
// the baseline cannot drift from it. The forwarder puts the order's cl_ord_id (fixed
// width) at the start of the request record, the peer copies it to the start of each
// answer record and puts the order status at kStatusOffset of the order returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "front_wire.h"

namespace baseline {

constexpr std::size_t kHeaderSize = frontwire::kHeaderSize;
constexpr std::size_t kInputOrderSize = sizeof(CSecurityFtdcInputOrderField);  // and answer
constexpr std::size_t kOrderSize = sizeof(CSecurityFtdcOrderField);            // order return
constexpr std::size_t kTradeSize = sizeof(CSecurityFtdcTradeField);            // trade return
constexpr std::size_t kMaxFrame = kHeaderSize + kOrderSize;

constexpr std::uint16_t kReqOrderInsert = frontwire::kReqOrderInsert;
constexpr std::uint16_t kRspOrderInsert = frontwire::kRspOrderInsert;
constexpr std::uint16_t kRtnOrder = frontwire::kRtnOrder;
constexpr std::uint16_t kRtnTrade = frontwire::kRtnTrade;

// The platform simulator's bench cl_ord_ids are this wide ("B" + 15 digits).
constexpr std::size_t kClOrdIdSize = 16;
constexpr std::size_t kStatusOffset = kClOrdIdSize;

inline void PutHeader(char* frame, std::uint32_t length, std::uint16_t function) {
  std::memset(frame, 0, kHeaderSize);
  std::memcpy(frame + offsetof(frontwire::FrameHeader, length), &length, sizeof length);
  const std::uint16_t magic = frontwire::kMagic;
  std::memcpy(frame + offsetof(frontwire::FrameHeader, magic), &magic, sizeof magic);
  std::memcpy(frame + offsetof(frontwire::FrameHeader, function), &function, sizeof function);
  frame[offsetof(frontwire::FrameHeader, is_last)] = 1;
}

inline std::uint32_t FrameLength(const char* frame) {
  std::uint32_t n;
  std::memcpy(&n, frame + offsetof(frontwire::FrameHeader, length), sizeof n);
  return n;
}

inline std::uint16_t FrameFunction(const char* frame) {
  std::uint16_t f;
  std::memcpy(&f, frame + offsetof(frontwire::FrameHeader, function), sizeof f);
  return f;
}

}  // namespace baseline
