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

  boost::asio::io_context& io_;
  FrontEngine* engine_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::set<std::shared_ptr<Session>> sessions_;
  int delay_ms_ = 0;
  int batch_depth_ = 0;
  std::vector<std::shared_ptr<Session>> awaiting_flush_;
};

}  // namespace ltsfront
