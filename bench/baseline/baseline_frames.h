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
// Peer frames use the broker front's header size (108 bytes) and record sizes (see
// docs/front-protocol.md): the first 4 bytes are the little-endian frame length, bytes
// 6..7 the function code. The forwarder puts the order's cl_ord_id (fixed width) at the
// start of the request record, the peer copies it to the start of each answer record and
// puts the order status at kStatusOffset of the order returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace baseline {

constexpr std::size_t kHeaderSize = 108;
constexpr std::size_t kInputOrderSize = 200;  // order insert request and its answer
constexpr std::size_t kOrderSize = 600;       // order return
constexpr std::size_t kTradeSize = 352;       // trade return
constexpr std::size_t kMaxFrame = kHeaderSize + kOrderSize;

constexpr std::uint16_t kReqOrderInsert = 12;
constexpr std::uint16_t kRspOrderInsert = 13;
constexpr std::uint16_t kRtnOrder = 30;
constexpr std::uint16_t kRtnTrade = 31;

// The platform simulator's bench cl_ord_ids are this wide ("B" + 15 digits).
constexpr std::size_t kClOrdIdSize = 16;
constexpr std::size_t kStatusOffset = kClOrdIdSize;

inline void PutHeader(char* frame, std::uint32_t length, std::uint16_t function) {
  std::memset(frame, 0, kHeaderSize);
  std::memcpy(frame, &length, 4);
  const std::uint16_t magic = 0x4654;
  std::memcpy(frame + 4, &magic, 2);
  std::memcpy(frame + 6, &function, 2);
  frame[16] = 1;  // is-last
}

inline std::uint32_t FrameLength(const char* frame) {
  std::uint32_t n;
  std::memcpy(&n, frame, 4);
  return n;
}

inline std::uint16_t FrameFunction(const char* frame) {
  std::uint16_t f;
  std::memcpy(&f, frame + 6, 2);
  return f;
}

}  // namespace baseline
