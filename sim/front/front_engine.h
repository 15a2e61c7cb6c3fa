// FrontEngine: the front's books and rules, without I/O. Accounts (cash, positions),
// instruments with price limits, orders and their matching, trades, the private flow of
// each user, and the answers to logins, order inserts, cancels and queries.
//
// Threads: not thread-safe; the simulator calls it from its one I/O thread only.
// Replies to a requester go to its ReplyTarget; returns are appended to the user's flow
// and handed to the FlowSink, which forwards them to the user's subscribed connections.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "front_config.pb.h"
#include "front_wire.h"

namespace ltsfront {

enum class FillMode { kFill, kPartial, kRest, kMarket };

// Parses "fill", "partial", "rest", "market"; false for anything else.
bool ParseFillMode(const std::string& text, FillMode* mode);

// Where the answers to one request go (the requesting connection).
class ReplyTarget {
 public:
  virtual ~ReplyTarget() = default;
  virtual void SendFrame(const std::string& frame) = 0;
};

// Receives every return appended to a user's private flow.
class FlowSink {
 public:
  virtual ~FlowSink() = default;
  virtual void OnFlowReturn(const std::string& user_id, const std::string& frame) = 0;
};

// Identity of a connection after its login.
struct SessionIdentity {
  bool logged_in = false;
  std::string broker_id;
  std::string user_id;
  int32_t front_id = 0;
  int32_t session_id = 0;
};

class FrontEngine {
 public:
  // Throws std::runtime_error when the configuration is inconsistent.
  FrontEngine(const FrontConfig& config, FlowSink* sink);

  // Requests. Each writes its answer frames to reply.
  void Login(const CSecurityFtdcReqUserLoginField& req, int32_t request_id,
             SessionIdentity* session, ReplyTarget& reply);
  void OrderInsert(const SessionIdentity& session, const CSecurityFtdcInputOrderField& req,
                   int32_t request_id, ReplyTarget& reply);
  void OrderAction(const SessionIdentity& session, const CSecurityFtdcOrderActionField& req,
                   int32_t request_id, ReplyTarget& reply);
  void QueryAccount(const SessionIdentity& session, int32_t request_id, ReplyTarget& reply);
  void QueryOrders(const SessionIdentity& session, const CSecurityFtdcQryOrderField& req,
                   int32_t request_id, ReplyTarget& reply);
  void QueryTrades(const SessionIdentity& session, const CSecurityFtdcQryTradeField& req,
                   int32_t request_id, ReplyTarget& reply);
  void QueryPositions(const SessionIdentity& session,
                      const CSecurityFtdcQryInvestorPositionField& req, int32_t request_id,
                      ReplyTarget& reply);

  // The user's private flow: frames in sequence order; frame i has sequence number
  // flow_start_after() + i + 1, modulo 2^32 (flow_sequence.h).
  const std::vector<std::string>& Flow(const std::string& user_id) const;
  // The number after which every user's flow begins (0: returns are numbered from 1). Set
  // before requests arrive; a loaded state with flows brings its own.
  uint32_t flow_start_after() const { return flow_start_after_; }
  void set_flow_start_after(uint32_t start_after) { flow_start_after_ = start_after; }

  // Where returns go besides the flow; set once before requests arrive.
  void set_sink(FlowSink* sink) { sink_ = sink; }

  // Fault injection and settings.
  void set_fill_mode(FillMode mode) { fill_mode_ = mode; }
  // Fills every resting order (of the instrument, when given) by up to `volume` at its
  // limit price, as the exchange would while no client is watching. Returns the number of
  // orders that traded.
  int FillResting(int32_t volume, const std::string& instrument_id);
  void set_front_id(int32_t front_id) { front_id_ = front_id; }
  void set_refuse_logins(bool refuse) { refuse_logins_ = refuse; }
  void set_rate_limit(int32_t per_second) { rate_limit_ = per_second; }
  // While set, every order (trade) query is answered with one frame carrying
  // kErrQueryFailed, is-last and no record.
  void set_fail_order_queries(bool fail) { fail_order_queries_ = fail; }
  void set_fail_trade_queries(bool fail) { fail_trade_queries_ = fail; }

  // State: true once anything changed since the last call of TakeDirty.
  bool TakeDirty() {
    bool dirty = dirty_;
    dirty_ = false;
    return dirty;
  }
  // The whole state; without_flow leaves the private flows out (a record of what the
  // front did, not a state to resume from).
  FrontState SaveState(bool without_flow = false) const;
  // Replaces accounts, orders, trades, flows and counters by a saved state. A state
  // without per-exchange counters (written before exchanges were numbered apart) starts
  // every exchange after its one global counter. A state with flows numbers them from its
  // flow_start_after (0 in states written before it was kept).
  void LoadState(const FrontState& state);

 private:
  struct Holding {
    std::string exchange_id;
    int32_t earlier = 0;    // from earlier days
    int32_t today = 0;      // bought today
    int32_t frozen = 0;     // frozen by resting sells
    double cost_price = 0;  // average cost per share
  };
  struct AccountBook {
    Account config;  // broker, user, password, investor
    double cash = 0;
    double frozen_cash = 0;
    std::map<std::string, Holding> holdings;  // by instrument id
    int32_t max_order_ref = 0;
  };
  struct OrderBook {
    std::string user_id;
    CSecurityFtdcOrderField record;
    double frozen_cash = 0;
    int32_t frozen_volume = 0;
  };
  struct TradeEntry {
    std::string user_id;
    CSecurityFtdcTradeField record;
  };

  // An order insert that passed the field checks: what booking and matching need.
  struct CheckedInsert {
    const Instrument* instrument = nullptr;
    bool buy = false;
    double price = 0;            // the limit price, or the last price of an any-price order
    double freeze = 0;           // cash a buy freezes
    Holding* holding = nullptr;  // the position a sell freezes
  };

  AccountBook* FindAccount(const std::string& user_id);
  const Instrument* FindInstrument(const std::string& exchange_id,
                                   const std::string& instrument_id) const;
  FillMode ModeOf(const Instrument& instrument) const;
  void RefuseInsert(const CSecurityFtdcInputOrderField& req, int32_t request_id, int error_id,
                    const std::string& user_id, ReplyTarget& reply);
  void RefuseAction(const CSecurityFtdcOrderActionField& req, int32_t request_id, int error_id,
                    const std::string& user_id, ReplyTarget& reply);
  // The steps of OrderInsert: keep the highest order reference, check the fields, then
  // the cash or position (each returns kErrNone or the refusal), book the order with what
  // it freezes, and match it by the fill mode.
  void NoteOrderRef(AccountBook& account, const std::string& ref);
  int CheckInsertFields(const CSecurityFtdcInputOrderField& req, CheckedInsert* out) const;
  int CheckFunds(const CSecurityFtdcInputOrderField& req, AccountBook& account,
                 CheckedInsert* checked) const;
  OrderBook& BookOrder(const SessionIdentity& session, const CSecurityFtdcInputOrderField& req,
                       int32_t request_id, const std::string& key, const CheckedInsert& checked,
                       AccountBook& account);
  void MatchNewOrder(OrderBook& order, const CSecurityFtdcInputOrderField& req,
                     const CheckedInsert& checked);
  // A fill: the books (ApplyFill: cash, position, the order's state), the trade
  // (RecordTrade: kept and published), then the order's return.
  void Fill(OrderBook& order, int32_t volume, double price);
  void ApplyFill(OrderBook& order, int32_t volume, double price);
  void RecordTrade(const OrderBook& order, int32_t volume, double price);
  void Publish(const std::string& user_id, uint16_t function, const void* record, std::size_t size,
               const CSecurityFtdcRspInfoField* info);
  void PublishOrder(const OrderBook& order);
  static std::string OrderKey(int32_t front_id, int32_t session_id, const std::string& ref);
  // Takes the exchange's next number from counters (1 for an exchange not seen yet).
  static int64_t TakeNumber(std::map<std::string, int64_t>& counters, const std::string& exchange);
  // Replaces counters by the saved ones; global is the counter of an older state.
  void LoadCounters(const google::protobuf::Map<std::string, int64_t>& by_exchange, int64_t global,
                    std::map<std::string, int64_t>* counters) const;

  FlowSink* sink_;
  std::vector<Instrument> instruments_;
  std::map<std::string, AccountBook> accounts_;      // by user id
  std::deque<OrderBook> orders_;                     // grows without moving what it holds
  std::map<std::string, std::size_t> order_by_key_;  // front:session:ref -> index
  // (exchange id, order_sys_id) -> index: each exchange numbers its orders from 1.
  std::map<std::pair<std::string, std::string>, std::size_t> order_by_sys_id_;
  std::deque<TradeEntry> trades_;
  std::map<std::string, std::vector<std::string>> flows_;  // user -> encoded returns
  FillMode fill_mode_ = FillMode::kFill;
  int32_t front_id_ = 1;
  bool refuse_logins_ = false;
  int32_t rate_limit_ = 0;
  int32_t next_session_id_ = 1;
  uint32_t flow_start_after_ = 0;
  std::map<std::string, int64_t> next_order_sys_id_;  // by exchange id; absent = 1
  std::map<std::string, int64_t> next_trade_id_;      // by exchange id; absent = 1
  bool fail_order_queries_ = false;
  bool fail_trade_queries_ = false;
  std::string trading_day_;
  std::string system_name_;
  bool dirty_ = false;
};

}  // namespace ltsfront
