// FrontServer: the TCP side of the front simulator. Accepts connections, decodes frames
// (front_wire.h), hands requests to the FrontEngine, writes answers, and forwards each
// user's private-flow returns to the connections of that user that subscribed. What the
// requests of one read produce (answers and returns, on every connection they reach)
// goes out in one write per connection once those requests are handled.
//
// Threads: everything runs on the thread that runs the io_context given to the
// constructor; the public methods must be called on that thread too (post to it).
#pragma once

#include <boost/asio.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "front_engine.h"

namespace ltsfront {

class FrontServer : public FlowSink {
 public:
  FrontServer(boost::asio::io_context& io, FrontEngine* engine);
  ~FrontServer() override;

  // Binds and starts accepting; throws boost::system::system_error on failure.
  boost::asio::ip::tcp::endpoint Listen(const std::string& host, unsigned short port);
  void Stop();

  // Fault injection: close every connection now; delay each request by ms.
  void DropAll();
  void set_delay_ms(int ms) { delay_ms_ = ms; }
  int delay_ms() const { return delay_ms_; }
  // Fault injection: once `frames` more frames (heartbeats aside) have been queued for
  // writing, on all connections together, every connection of that moment writes what it
  // has queued up to that frame, drops the frames after it and closes. Once only; 0
  // cancels a pending cut.
  void set_drop_after(int frames) { drop_after_left_ = frames; }
  // Fault injection: the next `count` order-insert requests are read and forgotten,
  // unanswered and unbooked, as by a front that fails before booking them.
  void set_lose_inserts(int count) { lose_inserts_left_ = count; }
  // Fault injection: while set, login requests are read and left unanswered, as by a
  // front that is up (it answers heartbeats) but whose login service hangs.
  void set_silent_logins(bool silent) { silent_logins_ = silent; }

  void OnFlowReturn(const std::string& user_id, const std::string& frame) override;

 private:
  class Session;
  // While one lives, sessions collect their frames; the last one to end writes them.
  class WriteBatch {
   public:
    explicit WriteBatch(FrontServer& server);
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

   private:
    FrontServer& server_;
  };
  void Accept();
  // Counts one frame queued for writing; true when it is the last before the cut.
  bool CountFrameBeforeCut();
  // Makes every connection close once it has written what it holds (drop-after).
  void CutAll();

  FrontEngine* engine_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::set<std::shared_ptr<Session>> sessions_;
  int delay_ms_ = 0;
  int drop_after_left_ = 0;
  int lose_inserts_left_ = 0;
  bool silent_logins_ = false;
  int batch_depth_ = 0;
  std::vector<std::shared_ptr<Session>> awaiting_flush_;
};

}  // namespace ltsfront
