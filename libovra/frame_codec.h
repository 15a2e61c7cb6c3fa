// Frame codec of the platform link, shared by libovra and the platform service simulator.
//
// Frame layout (all integers big-endian):
//
//   offset 0  uint32  length  number of bytes that follow: 4 + payload size
//   offset 4  uint32  type    message type code (message::MsgType); 0 = heartbeat
//   offset 8  bytes   payload the serialized protobuf message (empty for a heartbeat
//                             and for requests that carry no message)
//
// A length below 4 or above kMaxFrameLength is a protocol error. The decoder checks the
// length before it reserves room for the frame, so a hostile peer cannot make it allocate
// more than kMaxFrameLength plus one read.
//
// Threads: the functions are pure; a FrameDecoder belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace ovra::wire {

constexpr std::size_t kHeaderSize = 8;                        // length + type
constexpr std::uint32_t kMaxFrameLength = 16u * 1024 * 1024;  // bound of the length field
constexpr std::uint32_t kHeartbeatType = 0;

// Appends one frame to `out`. Returns false (and appends nothing) when the serialized
// message would exceed kMaxFrameLength or cannot be serialized.
bool AppendFrame(std::string& out, std::uint32_t type, const google::protobuf::MessageLite& msg);
// Appends a frame with an empty payload (heartbeat, or a request without a message).
void AppendEmptyFrame(std::string& out, std::uint32_t type);
// Appends a frame header announcing `length` (raw; used by fault injection and tests).
void AppendHeader(std::string& out, std::uint32_t length, std::uint32_t type);

// One decoded frame. `payload` points into the decoder's buffer and stays valid until the
// next call of Prepare, Next or Reset on that decoder.
struct Frame {
  std::uint32_t type = 0;
  const char* payload = nullptr;
  std::size_t payload_size = 0;

  bool ParseInto(google::protobuf::MessageLite& msg) const;
};

enum class DecodeResult {
  kFrame,      // *frame holds the next complete frame
  kNeedMore,   // no complete frame buffered yet
  kBadLength,  // the next length field is below 4 or above kMaxFrameLength
};

const char* DecodeResultName(DecodeResult r);

// Splits a byte stream into frames. Typical use by a reader:
//   char* p = decoder.Prepare(65536); n = read(fd, p, 65536); decoder.Commit(n);
//   while (decoder.Next(&f) == DecodeResult::kFrame) handle(f);
class FrameDecoder {
 public:
  // Returns room for at least `n` more bytes at the end of the buffered data.
  char* Prepare(std::size_t n);
  // Marks `n` bytes written at the pointer returned by Prepare as received.
  void Commit(std::size_t n);
  // Convenience for tests and small inputs: Prepare + copy + Commit.
  void Append(const void* data, std::size_t n);

  DecodeResult Next(Frame* frame);

  // Bytes received but not yet returned as frames (a partial frame when the peer closes
  // means the last frame was truncated).
  std::size_t buffered() const { return end_ - begin_; }
  void Reset();

 private:
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
};

}  // namespace ovra::wire
