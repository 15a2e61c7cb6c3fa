// bench-forwarder: stands where the gateway stands in the baseline of the end-to-end
// bench. It does the gateway's I/O and nothing else: no translation, no order registry,
// no protobuf after start-up.
//
//   OVRA_TOKEN=T bench-forwarder --uri tcp://HOST:PORT[?...] --peer tcp://HOST:PORT
//
// Start-up: connects to the peer (bench-echo-peer), then to the platform service with the
// same handshake as libovra (MT_LOGIN_REQ with the token, MT_LOGIN_RSP awaited), and
// serialises once the frames it will send: the broker status of a logged-in account and
// the templates of New, ExecRpt and Filled with the sizes the gateway's have.
//
// Per order (the gateway's threads and write order):
//   platform thread: place request -> 308-byte request to the peer (the place frame's
//     bytes in its record), then PendingNew = the place payload + order_id + status 10,
//     as the gateway echoes the Order it received; the requests of one read go out in one
//     write at its end, as the gateway's do at the end of its hold, and then its
//     PendingNews in one write;
//   peer thread: insert answer -> nothing; order return '3' -> New; trade return ->
//     ExecRpt; order return '0' -> Filled: each a copy of its template with the
//     cl_ord_id patched in; the frames made from one read go out in one write.
// Writes to the platform socket from both threads are serialised by a mutex of the
// gateway's own kind (thread_annotations.h), like the library's write lock. Ends (exit 0)
// on MT_LOGOUT_REQ or when a link closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api.pb.h"
#include "baseline_frames.h"
#include "enums.pb.h"
#include "frame_codec.h"
#include "msgtype.pb.h"
#include "net.h"
#include "td.pb.h"
#include "thread_annotations.h"

using namespace baseline;

namespace {

// A gateway-shaped order key and exchange order id, as wide as the real ones.
const char kOrderKey[] = "1:1:1000001";
const char kExchangeOrderId[] = "000000000001";
const std::string kPlaceholder(kClOrdIdSize, 'X');

// A pre-built platform frame and where its cl_ord_id sits.
struct Template {
  std::string bytes;
  std::size_t id_at = 0;

  bool Build(std::uint32_t type, const google::protobuf::MessageLite& msg) {
    bytes.clear();
    if (!ovra::wire::AppendFrame(bytes, type, msg)) return false;
    id_at = bytes.find(kPlaceholder);
    return id_at != std::string::npos;
  }
};

// Finds field 3 (cl_ord_id) of a serialized Order by walking its top-level keys.
bool FindClOrdId(const unsigned char* p, std::size_t n, std::size_t* at, std::size_t* len) {
  std::size_t i = 0;
  auto varint = [&](std::uint64_t* v) {
    *v = 0;
    for (int shift = 0; i < n && shift < 64; shift += 7) {
      const unsigned char b = p[i++];
      *v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (i < n) {
    std::uint64_t key = 0, v = 0;
    if (!varint(&key)) return false;
    switch (key & 7) {
      case 0:
        if (!varint(&v)) return false;
        break;
      case 1:
        i += 8;
        break;
      case 5:
        i += 4;
        break;
      case 2:
        if (!varint(&v) || v > n - i) return false;
        if ((key >> 3) == 3) {
          *at = i;
          *len = static_cast<std::size_t>(v);
          return true;
        }
        i += static_cast<std::size_t>(v);
        break;
      default:
        return false;
    }
  }
  return false;
}

class Forwarder {
 public:
  Forwarder(int platform, int peer) : platform_(platform), peer_(peer) {}

  bool Prepare() {
    message::Order o;
    o.set_order_id(kOrderKey);
    o.set_cl_ord_id(kPlaceholder);
    o.set_ex_ord_id(kExchangeOrderId);
    o.set_status(message::OrderStatus_New);
    o.set_filled_volume(0);
    if (!new_.Build(message::MT_ORDER_STATUS, o)) return false;
    o.set_status(message::OrderStatus_Filled);
    o.set_filled_volume(100);
    if (!filled_.Build(message::MT_ORDER_STATUS, o)) return false;
    message::ExecRpt r;
    r.set_order_id(kOrderKey);
    r.set_cl_ord_id(kPlaceholder);
    r.set_exec_type(message::ExecType_Trade);
    r.set_price(10.50);
    r.set_volume(100);
    r.set_amount(1050.0);
    if (!exec_.Build(message::MT_EXECRPT, r)) return false;
    message::BrokerAccount a;
    a.set_account_id("demo");
    a.mutable_status()->set_state(message::BrokerAccount::AS_LOGGEDIN);
    ovra::wire::AppendFrame(logged_in_, message::MT_BROKER_STATUS, a);
    // The two fields the gateway adds to the Order it echoes as PendingNew.
    pending_suffix_ = std::string(1, '\x22') + static_cast<char>(sizeof kOrderKey - 1) + kOrderKey +
                      std::string(1, '\x58') + static_cast<char>(10);
    return true;
  }

  // Platform thread: runs until logout or a closed link.
  int RunPlatform(ovra::wire::FrameDecoder& decoder) {
    ovra::wire::Frame f;
    for (;;) {
      for (;;) {
        const auto r = decoder.Next(&f);
        if (r == ovra::wire::DecodeResult::kNeedMore) break;
        if (r == ovra::wire::DecodeResult::kBadLength) return 1;
        if (f.type == message::MT_PLACE_ORDER_REQ) {
          if (!Place(f)) return 1;
        } else if (f.type == message::MT_LOGIN_REQ) {
          pending_ += logged_in_;
        } else if (f.type == message::MT_LOGOUT_REQ) {
          return 0;
        }
      }
      // What one read produced leaves in one write per link, as the gateway gathers the
      // sends of one platform read: the requests to the peer first, then the PendingNews.
      if (!requests_.empty() && !WriteAll(peer_, requests_.data(), requests_.size())) return 1;
      requests_.clear();
      if (!pending_.empty() && !SendPlatform(pending_.data(), pending_.size())) return 1;
      pending_.clear();
      const ssize_t n = ::recv(platform_, decoder.Prepare(65536), 65536, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      decoder.Commit(static_cast<std::size_t>(n));
    }
  }

  // Peer thread: answers from the peer into platform frames.
  void RunPeer() {
    std::vector<char> in(1 << 16);
    std::string out;
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::recv(peer_, in.data() + have, in.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      while (have - at >= kHeaderSize) {
        const char* frame = in.data() + at;
        const std::uint32_t length = FrameLength(frame);
        if (length < kHeaderSize || length > kMaxFrame) return;
        if (have - at < length) break;
        const char* record = frame + kHeaderSize;
        const Template* t = nullptr;
        if (FrameFunction(frame) == kRtnOrder)
          t = record[kStatusOffset] == '3' ? &new_ : &filled_;
        else if (FrameFunction(frame) == kRtnTrade)
          t = &exec_;
        // The answers of one read leave in one write, as the gateway gathers the reports
        // of one read from the front.
        if (t) {
          const std::size_t from = out.size();
          out += t->bytes;
          std::memcpy(&out[from + t->id_at], record, kClOrdIdSize);
        }
        at += length;
      }
      if (!out.empty() && !SendPlatform(out.data(), out.size())) return;
      out.clear();
      std::memmove(in.data(), in.data() + at, have - at);
      have -= at;
    }
  }

 private:
  bool Place(const ovra::wire::Frame& f) {
    std::size_t at = 0, len = 0;
    const auto* payload = reinterpret_cast<const unsigned char*>(f.payload);
    if (!FindClOrdId(payload, f.payload_size, &at, &len) || len != kClOrdIdSize ||
        f.payload_size + ovra::wire::kHeaderSize > kInputOrderSize - kClOrdIdSize) {
      std::fprintf(stderr, "bench-forwarder: place request without a %zu-byte cl_ord_id\n",
                   kClOrdIdSize);
      return false;
    }
    const std::size_t request_at = requests_.size();
    requests_.resize(request_at + kHeaderSize + kInputOrderSize);
    char* request = &requests_[request_at];
    PutHeader(request, kHeaderSize + kInputOrderSize, kReqOrderInsert);
    char* record = request + kHeaderSize;
    std::memset(record, 0, kInputOrderSize);
    std::memcpy(record, f.payload + at, kClOrdIdSize);
    // The whole place frame, header included, after the cl_ord_id.
    std::memcpy(record + kClOrdIdSize, f.payload - ovra::wire::kHeaderSize,
                f.payload_size + ovra::wire::kHeaderSize);

    const std::size_t from = pending_.size();
    pending_.append(f.payload - ovra::wire::kHeaderSize, f.payload_size + ovra::wire::kHeaderSize);
    pending_ += pending_suffix_;
    const std::uint32_t length = static_cast<std::uint32_t>(pending_.size() - from - 4);
    const std::uint32_t type = message::MT_ORDER_STATUS;
    for (int i = 0; i < 4; ++i) {
      pending_[from + i] = static_cast<char>(length >> (24 - 8 * i));
      pending_[from + 4 + i] = static_cast<char>(type >> (24 - 8 * i));
    }
    return true;
  }

  bool SendPlatform(const char* p, std::size_t n) {
    MutexLock lock(write_mu_);
    return WriteAll(platform_, p, n);
  }

  int platform_, peer_;
  Mutex write_mu_;
  Template new_, filled_, exec_;
  std::string logged_in_, pending_suffix_;
  std::string pending_;   // platform thread: the platform frames of the read being handled
  std::string requests_;  // platform thread: the peer requests of the read being handled
};

std::string Arg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return "";
}

// libovra's handshake: MT_LOGIN_REQ with the token, then MT_LOGIN_RSP with status 0.
// Frames after the answer stay in `decoder`.
bool LogIn(int fd, const std::string& token, ovra::wire::FrameDecoder& decoder) {
  message::User user;
  user.set_token(token);
  std::string frame;
  ovra::wire::AppendFrame(frame, message::MT_LOGIN_REQ, user);
  if (!WriteAll(fd, frame.data(), frame.size())) return false;
  ovra::wire::Frame f;
  for (;;) {
    const ssize_t n = ::recv(fd, decoder.Prepare(4096), 4096, 0);
    if (n <= 0) return false;
    decoder.Commit(static_cast<std::size_t>(n));
    while (decoder.Next(&f) == ovra::wire::DecodeResult::kFrame) {
      if (f.type == ovra::wire::kHeartbeatType) continue;
      message::NoRtnDataRsp rsp;
      return f.type == message::MT_LOGIN_RSP && f.ParseInto(rsp) && rsp.has_status() &&
             rsp.status().code() == 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string uri = Arg(argc, argv, "--uri"), peer_uri = Arg(argc, argv, "--peer");
  const char* token = std::getenv("OVRA_TOKEN");
  if (uri.empty() || peer_uri.empty() || !token) {
    std::fprintf(
        stderr,
        "usage: OVRA_TOKEN=T bench-forwarder --uri tcp://HOST:PORT --peer tcp://HOST:PORT\n");
    return 2;
  }
  const int peer = Connect(peer_uri);
  if (peer < 0) {
    std::fprintf(stderr, "bench-forwarder: cannot connect to %s\n", peer_uri.c_str());
    return 1;
  }
  const int platform = Connect(uri);
  ovra::wire::FrameDecoder decoder;
  if (platform < 0 || !LogIn(platform, token, decoder)) {
    std::fprintf(stderr, "bench-forwarder: platform login to %s failed\n", uri.c_str());
    return 1;
  }
  Forwarder forwarder(platform, peer);
  if (!forwarder.Prepare()) return 1;
  std::thread peer_thread([&] { forwarder.RunPeer(); });
  const int code = forwarder.RunPlatform(decoder);
  ::shutdown(peer, SHUT_RDWR);
  ::shutdown(platform, SHUT_RDWR);
  peer_thread.join();
  ::close(peer);
  ::close(platform);
  return code;
}
