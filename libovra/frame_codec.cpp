#include "frame_codec.h"

#include <google/protobuf/message_lite.h>

#include <cstring>

namespace ovra::wire {
namespace {

void PutU32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>((v >> 24) & 0xff);
  p[1] = static_cast<char>((v >> 16) & 0xff);
  p[2] = static_cast<char>((v >> 8) & 0xff);
  p[3] = static_cast<char>(v & 0xff);
}

std::uint32_t GetU32(const char* p) {
  // Plain char may be signed, and a byte such as 0xF0 would then widen to a negative value and
  // spoil the upper bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

}  // namespace

void AppendHeader(std::string& out, std::uint32_t length, std::uint32_t type) {
  char h[kHeaderSize];
  PutU32(h, length);
  PutU32(h + 4, type);
  out.append(h, kHeaderSize);
}

void AppendEmptyFrame(std::string& out, std::uint32_t type) { AppendHeader(out, 4, type); }

bool AppendFrame(std::string& out, std::uint32_t type, const google::protobuf::MessageLite& msg) {
  // ByteSizeLong caches the sizes in the message, so the serialisation below does not
  // compute them again (the schema has no required fields, whose check SerializeToArray
  // would add).
  const std::size_t size = msg.ByteSizeLong();
  if (size > kMaxFrameLength - 4) return false;
  const std::size_t start = out.size();
  out.resize(start + kHeaderSize + size);
  char* frame = &out[start];
  PutU32(frame, static_cast<std::uint32_t>(size + 4));
  PutU32(frame + 4, type);
  auto* payload = reinterpret_cast<std::uint8_t*>(frame + kHeaderSize);
  if (size > 0 && msg.SerializeWithCachedSizesToArray(payload) != payload + size) {
    out.resize(start);  // cannot differ from the size just computed: the old call checked it too
    return false;
  }
  return true;
}

bool Frame::ParseInto(google::protobuf::MessageLite& msg) const {
  return msg.ParseFromArray(payload, static_cast<int>(payload_size));
}

const char* DecodeResultName(DecodeResult r) {
  switch (r) {
    case DecodeResult::kFrame:
      return "frame";
    case DecodeResult::kNeedMore:
      return "need more";
    case DecodeResult::kBadLength:
      return "bad frame length";
  }
  return "?";
}

char* FrameDecoder::Prepare(std::size_t n) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && buf_.size() - end_ < n) {
    // Move the partial frame to the front before growing.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return buf_.data() + end_;
}

void FrameDecoder::Commit(std::size_t n) { end_ += n; }

void FrameDecoder::Append(const void* data, std::size_t n) {
  std::memcpy(Prepare(n), data, n);
  Commit(n);
}

DecodeResult FrameDecoder::Next(Frame* frame) {
  const std::size_t avail = end_ - begin_;
  // The length field alone is enough to judge a frame, so a bad one is reported before its type
  // arrives.
  if (avail < 4) return DecodeResult::kNeedMore;
  const std::uint32_t length = GetU32(buf_.data() + begin_);
  // Checked before anything is reserved for the frame.
  if (length < 4 || length > kMaxFrameLength) return DecodeResult::kBadLength;
  if (avail < 4 + std::size_t{length}) return DecodeResult::kNeedMore;
  frame->type = GetU32(buf_.data() + begin_ + 4);
  frame->payload = buf_.data() + begin_ + kHeaderSize;
  frame->payload_size = length - 4;
  // A length of 10 means 6 payload bytes and an advance of 14, as the field does not count itself.
  begin_ += 4 + std::size_t{length};
  return DecodeResult::kFrame;
}

void FrameDecoder::Reset() {
  begin_ = end_ = 0;
  // Swapping with an empty vector releases the memory, which clear() would keep.
  if (buf_.size() > (1u << 20)) std::vector<char>().swap(buf_);  // give back a large frame's room
}

}  // namespace ovra::wire
