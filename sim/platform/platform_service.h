// PlatformService: the simulated platform trade-channel service. It listens for gateways
// (libovra clients), checks the access token of each, and keeps the newest logged-in
// connection as "the gateway". Frames received from the gateway are recorded in the
// OrderLedger, printed as one JSON line each ({"type":"MT_...","msg":{...}}, protobuf
// JSON with the .proto field names) and kept for Expect. Unfinished-orders requests are
// answered from the ledger, optionally held or delayed. Each logged-in connection gets a
// number (from 1), which the ledger uses to tell a fill resent on a later connection from
// one received twice.
//
// Many gateways (Options::many_gateways): a connection that logs in does not close the
// ones before it; every logged-in connection stays open with its number. The commands go
// to one of them, "the gateway": the newest, or the one Select chose. The account a login
// request went out for (SetGatewayAccount) stays with its connection, and that
// connection's unfinished-orders requests are answered with that account's orders only.
// Without the option a new login replaces the previous connection, as one gateway does
// when it reconnects.
//
// Blackhole: the gateway's connection is neither read nor written any more, and not
// closed, as in a silent network outage. What either side writes to it is lost; the
// service goes on taking it for the gateway (sends are "done" and dropped) until a newer
// connection logs in and replaces it.
//
// Read rate: with a rate set (bytes per second), every connection reads at most that
// fast: a read of at most a hundredth of a second's worth, then a pause as long as the
// bytes read are worth, as a service that falls behind a burst. Heartbeats are still
// answered as soon as they are read.
//
// With Options::tls_cert and tls_key set it serves TLS (certificate chain and private key
// in PEM files) instead of plain TCP; a client that fails the TLS handshake is logged at
// ERROR and closed. Sessions end with a TLS close_notify, so a gateway sees an orderly
// close as on plain TCP.
//
// Threads: one I/O thread of its own (Start .. destructor). Every public method may be
// called from any thread; network work is posted to the I/O thread.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frame_codec.h"
#include "order_ledger.h"

namespace ovra::sim {

// Writes whole lines to one stream from any thread.
class LinePrinter {
 public:
  explicit LinePrinter(std::ostream& out) : out_(out) {}
  void Print(const std::string& line);

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// A pattern of Expect: pieces separated by '*' that must all occur in the JSON line, in
// that order ("MT_ORDER_STATUS*\"status\":3"); without '*' it is a plain substring.
// (No regular expressions: std::regex recurses per character and can exhaust the stack on
// a long line.)
class LineMatcher {
 public:
  explicit LineMatcher(const std::string& pattern);
  bool Matches(const std::string& line) const;

 private:
  std::vector<std::string> pieces_;
};

class PlatformService {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 7001;
    std::string token;
    std::string tls_cert;        // PEM certificate chain; with tls_key: serve TLS
    std::string tls_key;         // PEM private key (never logged)
    bool many_gateways = false;  // keep every logged-in connection (see above)
  };

  PlatformService(Options options, OrderLedger& ledger, LinePrinter& printer);
  ~PlatformService();

  // Loads the TLS certificate and key (when set), binds and starts the I/O thread.
  // Returns false with *error on failure.
  bool Start(std::string* error);
  std::string ListenAddress() const;  // "HOST:PORT" actually bound

  // Sends a frame to the gateway. False when no gateway is logged in.
  bool Send(std::uint32_t type, const google::protobuf::MessageLite* msg);
  // Writes bytes as they are (fault injection). close_after closes the connection after.
  bool SendRaw(std::string bytes, bool close_after);
  bool CloseGateway();
  // Silences the gateway's connection (see above); in effect when it returns. False when
  // no gateway is logged in. Waits for the I/O thread, so not to be called on it.
  bool BlackholeGateway();

  // Many gateways: makes the logged-in connection `number` the gateway; *account is the
  // account last tagged on it ("" when none). False when no such connection is logged in.
  // Waits for the I/O thread, so not to be called on it.
  bool Select(std::uint64_t number, std::string* account);
  // The numbers of the logged-in connections, ascending. Waits for the I/O thread.
  std::vector<std::uint64_t> Gateways();
  // Tags the gateway's connection with the account a login request is about to ask for;
  // in effect before a frame the gateway sends after the next Send is read.
  void SetGatewayAccount(std::string account);

  bool WaitConnected(int timeout_ms);
  // Waits for a received line, not consumed by an earlier Expect, that matches; the
  // earliest such line is consumed and copied to *line.
  bool Expect(const LineMatcher& m, int timeout_ms, std::string* line);

  // Bytes per second every connection reads at most; 0: as fast as they arrive. In effect
  // from the next read.
  void SetReadRate(int bytes_per_second) { read_rate_ = bytes_per_second; }

  void HoldUnfinished();
  void ReleaseUnfinished();
  void DelayUnfinished(int ms);

 private:
  class Session;
  void Accept();
  void OnGatewayLoggedIn(const std::shared_ptr<Session>& s);
  void OnSessionClosed(Session* s);
  void OnFrame(const std::shared_ptr<Session>& s, const wire::Frame& f);
  void AnswerUnfinished(const std::shared_ptr<Session>& s);
  void Record(const std::string& line);

  Options options_;
  OrderLedger& ledger_;
  LinePrinter& printer_;
  std::unique_ptr<boost::asio::ssl::context> tls_ctx_;  // outlives io_ and its sessions
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;

  // I/O thread only.
  std::shared_ptr<Session> gateway_;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;  // logged in, by number
  std::uint64_t connections_ = 0;  // numbers given to logged-in connections
  bool hold_next_ = false;
  int delay_next_ms_ = 0;
  std::weak_ptr<Session> held_for_;
  bool held_ = false;

  std::atomic<int> read_rate_{0};  // any thread

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<std::string> lines_;
  std::vector<bool> consumed_;
};

}  // namespace ovra::sim
