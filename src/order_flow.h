// OrderFlow: the orders of one broker account from placement to their last report. It
// owns the order-key registry, the unfinished-order tables, the report lock, the trade
// gathering of the reconciliation and the record of the fills reported to the platform,
// and turns the platform's place and cancel requests into broker requests and the
// broker's returns, refusals and order and trade query answers into the platform's
// Order and ExecRpt messages.
//
// Owned by the session (OvraLtsstk), which it uses for the trader API, the broker and
// user ids, front id, session id, the logged-in flag and the request-id and
// order-reference counters. A replaced session hands the registry, the fills reported
// and the orders still awaiting the broker to the next session's flow (InheritFrom).
//
// What it promises the platform:
// - Orders go to the broker only while the session's current connection is logged in;
//   otherwise place and cancel are refused at once (Rejected with reason 11, or
//   cancel-rejected with reason -1, both with the "not connected" text).
// - Every fill carries exec_id (trade_identity.h). A fill is sent at most once on one
//   platform connection, live or replayed. A fill sent on a connection that was lost
//   before an unfinished-orders answer proved it arrived is in doubt: the next
//   reconciliation sends it again, whether the platform still lists its order or not.
// - After every broker login and every platform reconnect the platform's unfinished
//   orders are asked for again and reconciled with the broker's order and trade query
//   answers once both the answer and a logged-in session are there. A refused, error-
//   answered, cut-off or over-long (kMaxOrderRecords, kMaxTradeRecords) query is logged
//   and retried until one reconciliation completes.
// - An order the broker does not know (absent from a complete order query answer that
//   started at least kSettleTime after the order was sent) is reported Rejected with
//   reason 11, once.
//
// Threads:
// - Platform link's thread: Place, Cancel, RequestUnfinishedOrders, AddUnfinishedOrders,
//   OnPlatformDisconnected, OnPlatformReconnected, InheritFrom (before the session's
//   trader API is started).
// - Trader API's thread: OnOrderReturn, OnTradeReturn, OnInsertAccepted,
//   OnInsertRefused, OnActionRefused, OnOrderAnswer, OnTradeAnswer, OnFrontDisconnected,
//   OnBrokerLoggedIn.
// - The retry timer's thread: StartReconciliation; the hold timer's: ReleaseHeldPlaces.
// - Any thread: RunUnderReportLock, StartReconciliation, the lookups, RegisterOrderKey.
// Lock order: request_mutex_, report_mutex_, reconcile_mutex_, the registry's own lock.
// request_mutex_ is held across the order-insert and order-action requests: the session's
// link state (RunUnderReportLock) cannot change under them. report_mutex_ keeps each
// order's reports in the order they happened and orders the fills and the
// unfinished-orders requests on the platform link. An order's PendingNew is queued on the
// platform link before its insert is written (Place holds the insert in a WriteHold), so
// the reports its returns make queue behind it without Place taking report_mutex_.
// Neither the platform library's sends nor the trader API's requests call back into the
// flow, so sends may happen under any of the locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "answer_bound.h"
#include "api.pb.h"
#include "awaiting_orders.h"
#include "fill_numbers.h"
#include "link_clock.h"
#include "order_registry.h"
#include "request_texts.h"
#include "retry_timer.h"
#include "td.pb.h"
#include "thread_annotations.h"
#include "trader_records.h"

class OvraLtsstk;

// One order that the platform reported as unfinished, keyed by its order key.
struct UnfinishedOrder {
  std::string cl_ord_id;
  int32_t status = 0;
  int32_t filled_volume = 0;   // fills the platform knows of
  int32_t counted_volume = 0;  // fills of the trade replay matched against filled_volume
};

class OrderFlow {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock of the settle window (when an order was sent, when a query started), the
  // one the retry timer waits on: a test's ManualLinkClock owns both.
  using SettleClock = ovra::LinkClock;
  // An order sent less than this before an order query started may still be on its way
  // into the broker's book: that query does not judge it.
  static constexpr std::chrono::milliseconds kSettleTime{3000};
  // Waits before retrying a refused or error-answered query: doubled from the first to
  // the last value.
  static constexpr std::chrono::milliseconds kFirstRetry{200};
  static constexpr std::chrono::milliseconds kLastRetry{5000};
  // Place requests that come before the platform's first unfinished-orders answer wait
  // for it at most this long.
  static constexpr std::chrono::milliseconds kHoldPlacesFor{2000};
  // Records one order or trade query answer may have; the registry is built for a
  // million orders a day. An answer passing it is cut off: it decides nothing, is logged
  // and retried like an error answer, and the rest of it is dropped.
  static constexpr std::size_t kMaxOrderRecords = 1000000;
  static constexpr std::size_t kMaxTradeRecords = 1000000;
  // The limits in use: the constants above, unless a test lowered them.
  static std::size_t OrderAnswerLimit();
  static std::size_t TradeAnswerLimit();
  static void SetAnswerLimitsForTest(std::size_t orders, std::size_t trades);
  // Tests: the answer limits back to the constants and FillChangeCount to zero.
  static void ResetProcessWideStateForTest();

  explicit OrderFlow(OvraLtsstk& session) : session_(session) {}
  ~OrderFlow();
  OrderFlow(const OrderFlow&) = delete;
  OrderFlow& operator=(const OrderFlow&) = delete;

  // ---- Platform link's thread ----

  // Sends the order to the broker; answers at once with the order pending (order_id =
  // its order key, status 10), or rejected when the session is not logged in, the
  // trader API or a local check refuses it (a text field beyond its limit, see
  // request_texts.h, or the login's order references used up). Fields of the request
  // unknown to this gateway are dropped, not echoed. A cl_ord_id this process knows already is
  // logged at ERROR and gets no report. Before the platform's first unfinished-orders
  // answer has arrived the request is held (a resend of an unfinished order cannot be
  // told from a new one yet) and placed when it arrives, or after kHoldPlacesFor.
  void Place(message::Order& order) EXCLUDES(request_mutex_, report_mutex_, reconcile_mutex_);
  // Sends a cancel for the order named by order_id ("front:session:reference"); a text
  // field beyond its limit (request_texts.h) is cancel-rejected with reason -1 instead.
  void Cancel(const message::Order& order)
      EXCLUDES(request_mutex_, report_mutex_, reconcile_mutex_);
  // Asks the platform for its unfinished orders; a reconciliation follows the answer.
  void RequestUnfinishedOrders() EXCLUDES(report_mutex_, reconcile_mutex_);
  // The platform's answer: it becomes the unfinished-order table of the next
  // reconciliation once every request made has been answered. An order listed without
  // order_id that this process refused (its Rejected was lost with the link) is told
  // Rejected again at once.
  void AddUnfinishedOrders(const message::QueryOrderRsp& answer)
      EXCLUDES(report_mutex_, reconcile_mutex_);
  // The platform link was lost / is up again (a new connection: requests anew).
  void OnPlatformDisconnected() EXCLUDES(report_mutex_);
  void OnPlatformReconnected() EXCLUDES(report_mutex_, reconcile_mutex_);
  // Takes over what outlives a session: the registry, the fills reported, orders still
  // awaiting the broker and unanswered cancels. `previous` must be released.
  void InheritFrom(OrderFlow& previous) EXCLUDES(report_mutex_, reconcile_mutex_);
  // Stops the retry timer (the session is going away).
  void Stop();

  // ---- Trader API's thread ----

  void OnOrderReturn(const CSecurityFtdcOrderField& order)
      EXCLUDES(report_mutex_, reconcile_mutex_);
  void OnTradeReturn(const CSecurityFtdcTradeField& trade) EXCLUDES(report_mutex_);
  // The broker answered an insert without error: it has the order.
  void OnInsertAccepted(const CSecurityFtdcInputOrderField* order) EXCLUDES(reconcile_mutex_);
  // A refused insert or cancel; null records are ignored. The broker tells an insert
  // refusal twice (the insert's answer and the error return): the order's Rejected goes
  // to the platform once, on the first.
  void OnInsertRefused(const CSecurityFtdcInputOrderField* order,
                       const CSecurityFtdcRspInfoField* info)
      EXCLUDES(report_mutex_, reconcile_mutex_);
  // final_answer: the error return, after which no other answer to the cancel comes.
  void OnActionRefused(const CSecurityFtdcOrderActionField* action,
                       const CSecurityFtdcRspInfoField* info, bool final_answer)
      EXCLUDES(reconcile_mutex_);
  void OnOrderAnswer(const CSecurityFtdcOrderField* order, const CSecurityFtdcRspInfoField* info,
                     int request_id, bool is_last) EXCLUDES(report_mutex_, reconcile_mutex_);
  void OnTradeAnswer(const CSecurityFtdcTradeField* trade, const CSecurityFtdcRspInfoField* info,
                     int request_id, bool is_last) EXCLUDES(report_mutex_, reconcile_mutex_);
  // Answers cut off by the disconnection are discarded; the next login reconciles again.
  void OnFrontDisconnected() EXCLUDES(reconcile_mutex_);
  // A successful login: reconciles (asking the platform again after a re-login).
  void OnBrokerLoggedIn() EXCLUDES(report_mutex_, reconcile_mutex_);

  // ---- Any thread ----

  // Runs change with the request and report locks held: the session changes its link
  // state this way, so a place or cancel request, and the reports, see either the old or
  // the new state, never a mix.
  template <typename Change>
  void RunUnderReportLock(Change&& change) EXCLUDES(request_mutex_, report_mutex_) {
    MutexLock requesting(request_mutex_);
    MutexLock reporting(report_mutex_);
    change();
  }
  // Starts a reconciliation when one is wanted, none is running, every unfinished-orders
  // request has been answered and the session is logged in.
  void StartReconciliation() EXCLUDES(report_mutex_, reconcile_mutex_);

  void RegisterOrderKey(const std::string& order_key, const std::string& cl_ord_id) {
    registry_.RegisterOrderKey(order_key, cl_ord_id);
  }
  std::string FindClOrdId(const std::string& order_key) const {
    return registry_.FindClOrdId(order_key);
  }
  std::string FindOrderKey(const std::string& exchange_id,
                           const std::string& exchange_order_id) const {
    return registry_.FindOrderKey(exchange_id, exchange_order_id);
  }
  // An entry of the reconciliation's table, else of the platform's latest answer.
  std::optional<UnfinishedOrder> FindUnfinishedOrder(const std::string& order_key) const
      EXCLUDES(reconcile_mutex_);
  std::size_t UnfinishedOrderCount() const EXCLUDES(reconcile_mutex_);
  // True while a reconciliation is wanted and has not completed.
  bool reconciliation_pending() const EXCLUDES(reconcile_mutex_);
  // The highest order reference a place request was sent with, in this session or the
  // ones it took over from: a login starts its references above it (OvraLtsstk).
  int32_t highest_order_ref() const { return highest_order_ref_.load(); }
  // The registry itself, for benchmarks that preload it.
  OrderRegistry& registry() { return registry_; }

 private:
  using Table = std::map<std::string, UnfinishedOrder>;
  enum class Phase { kIdle, kOrderQuery, kTradeQuery };
  // A place request waiting for the platform's first answer, with the refusal its text
  // fields earned (its oversized fields are gone already).
  struct HeldPlace {
    message::Order order;
    std::optional<TextRefusal> refusal;
  };
  // An order the broker's order query answer must list: one sent that no answer or return
  // has confirmed yet (awaiting_), or one the platform lists as PendingNew.
  struct Candidate {
    std::string cl_ord_id;
    SettleClock::time_point sent;
    bool from_platform = false;  // listed PendingNew by the platform; send time unknown
  };

  // reconcile_mutex_ held: the order key of an insert answer, which names only the order
  // reference: the current login's key, else the awaiting order with that reference.
  std::string KeyOfInsertLocked(const std::string& order_ref) const REQUIRES(reconcile_mutex_);
  // reconcile_mutex_ held: takes the order off the awaiting table (a key it cannot hold
  // changes nothing).
  void EraseAwaitingLocked(std::optional<AwaitingOrders::Key> key) REQUIRES(reconcile_mutex_);
  // Places the requests held for the platform's first answer (answered: it came; else
  // the wait ran out, which is logged). Platform link's or hold timer's thread.
  void ReleaseHeldPlaces(bool answered) EXCLUDES(request_mutex_, report_mutex_, reconcile_mutex_);
  // Place after the text checks: holds, refuses a known cl_ord_id, a refused text or an
  // order the broker's record cannot express, else sends the order.
  // read_at: when the platform's request was handed over, for the place latency; the
  // zero time point (an untimed request, or a held one released later) is not timed.
  void PlaceChecked(message::Order& order, std::optional<TextRefusal> refusal,
                    Clock::time_point read_at)
      EXCLUDES(request_mutex_, report_mutex_, reconcile_mutex_);
  // Sends the order back Rejected before it reached the broker and remembers why.
  void Refuse(message::Order& order, int32_t reason, const std::string& detail)
      EXCLUDES(reconcile_mutex_);
  // report_mutex_ held: sends one fill and records its identity.
  void SendFillLocked(message::ExecRpt& report, const std::string& exec_id, bool replayed)
      REQUIRES(report_mutex_);
  // reconcile_mutex_ held: a query failed or was cut off; logs why and, with
  // retry_later, schedules the retry (otherwise the next login retries).
  void FailReconciliationLocked(const std::string& why, bool retry_later)
      REQUIRES(reconcile_mutex_);
  // reconcile_mutex_ held, API thread: counts one callback of an order or trade query
  // answer. False when it is to be ignored: a record of an answer cut off earlier, or the
  // one that passes the bound, which fails the running query of that kind (retried).
  bool WithinBound(AnswerBound& bound, Phase gathering, int request_id, bool is_last)
      REQUIRES(reconcile_mutex_);
  // Sends the order or trade query of the running reconciliation (no lock held).
  void SendQuery(Phase phase) EXCLUDES(report_mutex_, reconcile_mutex_);
  // reconcile_mutex_ held via lock, API thread: a complete order query answer ended.
  // Returns with reconcile_mutex_ released.
  void FinishOrderQueryLocked(MutexLock& lock) RELEASE(reconcile_mutex_) EXCLUDES(report_mutex_);
  // report_mutex_ and reconcile_mutex_ held, API thread: replays the gathered trades
  // the platform may not have (see in_doubt_from_) and settles the doubt they cover.
  void ReplayTradesLocked() REQUIRES(report_mutex_, reconcile_mutex_);
  // report_mutex_ held: the fill was sent and no answer has proved that it arrived.
  bool UnconfirmedLocked(const std::string& exec_id) const REQUIRES(report_mutex_);
  // reconcile_mutex_ held via lock: reports the settled orders and the held statuses.
  // Returns with reconcile_mutex_ released.
  void CompleteReconciliationLocked(MutexLock& lock) RELEASE(reconcile_mutex_)
      EXCLUDES(report_mutex_);
  // reconcile_mutex_ held: compares one answered order with the table; a changed state
  // is sent now, a changed filled volume held until the fills are replayed. True when
  // the filled volume changed.
  bool ReconcileOrder(const CSecurityFtdcOrderField& order, const std::string& key)
      REQUIRES(reconcile_mutex_);

  OvraLtsstk& session_;
  OrderRegistry registry_;

  // Held across a place or cancel request (see the lock order above); nothing else.
  Mutex request_mutex_ ACQUIRED_BEFORE(report_mutex_);
  // Taken before reconcile_mutex_ when both are held.
  Mutex report_mutex_ ACQUIRED_BEFORE(reconcile_mutex_);
  // State below is protected by report_mutex_.
  // Fills and requests are known by the message numbers the platform library gave them
  // (ovra.h): messages go into the connections in the order of their numbers.
  // exec_id of every fill sent to the platform -> its message number.
  FillNumbers reported_ GUARDED_BY(report_mutex_);
  uint64_t last_fill_number_ GUARDED_BY(report_mutex_) = 0;
  // The first message of the current connection: those numbered below went into lost
  // connections, the others into this one or its queue.
  uint64_t connection_start_ GUARDED_BY(report_mutex_) = 1;
  uint64_t request_sequence_ GUARDED_BY(report_mutex_) = 1;  // message number of the last request
  // Numbers of the unfinished-orders requests of this connection not answered yet,
  // oldest first. The platform answers in order, after reading what came before a
  // request: its answer proves that every fill numbered below the request arrived.
  std::deque<uint64_t> open_requests_ GUARDED_BY(report_mutex_);
  // Fills numbered below this went out on the current connection and an answer proved
  // they arrived (or they went out on an earlier one and are settled).
  uint64_t confirmed_before_ GUARDED_BY(report_mutex_) = 1;
  // Fills numbered from here up to connection_start_ went out on connections that were
  // lost, after the last answer that proved anything: the platform may have missed them,
  // also those of orders it no longer lists (their final state may have gone out on a
  // later connection). The next trade replay sends them again; equal to
  // connection_start_ when nothing is in doubt.
  uint64_t in_doubt_from_ GUARDED_BY(report_mutex_) = 1;
  // Above every fill sent before the trade query.
  uint64_t trade_query_sequence_ GUARDED_BY(report_mutex_) = 1;
  // Number of the first fill sent since it, 0: none.
  uint64_t first_fill_after_query_ GUARDED_BY(report_mutex_) = 0;

  mutable Mutex reconcile_mutex_;
  // State below is protected by reconcile_mutex_.
  // The platform's latest answer, not yet reconciled.
  std::optional<Table> answer_ GUARDED_BY(reconcile_mutex_);
  // request_sequence_ of the request it answers.
  uint64_t answer_sequence_ GUARDED_BY(reconcile_mutex_) = 0;
  int unanswered_requests_ GUARDED_BY(reconcile_mutex_) = 0;
  Table table_ GUARDED_BY(reconcile_mutex_);  // the running (or retried) reconciliation's table
  uint64_t table_sequence_ GUARDED_BY(reconcile_mutex_) = 0;
  // Reconciliations asked for; the one running or retried covers up to running_, and
  // those up to done_ completed.
  uint64_t wanted_ GUARDED_BY(reconcile_mutex_) = 0;
  uint64_t running_ GUARDED_BY(reconcile_mutex_) = 0;
  uint64_t done_ GUARDED_BY(reconcile_mutex_) = 0;
  Phase phase_ GUARDED_BY(reconcile_mutex_) = Phase::kIdle;
  bool logged_in_before_ GUARDED_BY(reconcile_mutex_) = false;
  std::chrono::milliseconds retry_delay_ GUARDED_BY(reconcile_mutex_) = kFirstRetry;
  // Orders sent that no answer or return has confirmed yet, with when each was sent.
  // (Their cl_ord_ids are in the registry, so a place costs no copy of it here.)
  AwaitingOrders awaiting_ GUARDED_BY(reconcile_mutex_);
  // Order key -> cl_ord_id.
  std::map<std::string, std::string> unanswered_cancels_ GUARDED_BY(reconcile_mutex_);
  // Order keys whose insert refusal was reported Rejected in this process.
  std::unordered_set<std::string> refused_keys_ GUARDED_BY(reconcile_mutex_);
  // Orders refused before reaching the broker, by cl_ord_id: their reason and text, so a
  // Rejected lost with the platform link can be told again.
  std::unordered_map<std::string, std::pair<int32_t, std::string>> refused_
      GUARDED_BY(reconcile_mutex_);
  // The platform has answered an unfinished-orders request.
  bool answered_once_ GUARDED_BY(reconcile_mutex_) = false;
  // Place requests wait for that first answer; written under the lock, read first
  // without it so a place request pays nothing once the answer came.
  std::atomic<bool> holding_places_{false};
  std::vector<HeldPlace> held_places_ GUARDED_BY(reconcile_mutex_);
  // The running query's state.
  SettleClock::time_point query_started_ GUARDED_BY(reconcile_mutex_);
  bool answer_failed_ GUARDED_BY(reconcile_mutex_) = false;
  std::string failure_ GUARDED_BY(reconcile_mutex_);
  // Orders the query must show.
  std::map<std::string, Candidate> candidates_ GUARDED_BY(reconcile_mutex_);
  // Not known to the broker: key -> cl_ord_id.
  std::map<std::string, std::string> settle_ GUARDED_BY(reconcile_mutex_);
  // Sent after the fills are replayed.
  std::vector<message::Order> held_statuses_ GUARDED_BY(reconcile_mutex_);
  // Orders with a live return since.
  std::set<std::string> live_since_query_ GUARDED_BY(reconcile_mutex_);
  // By trade time text.
  std::multimap<std::string, CSecurityFtdcTradeField> trades_ GUARDED_BY(reconcile_mutex_);
  // The order and trade query answers.
  AnswerBound order_bound_ GUARDED_BY(reconcile_mutex_){kMaxOrderRecords};
  AnswerBound trade_bound_ GUARDED_BY(reconcile_mutex_){kMaxTradeRecords};
  std::size_t settled_ GUARDED_BY(reconcile_mutex_) = 0;
  std::size_t statuses_sent_ GUARDED_BY(reconcile_mutex_) = 0;
  std::size_t fills_replayed_ GUARDED_BY(reconcile_mutex_) = 0;
  std::atomic<bool> reconciling_{false};     // phase_ != kIdle, read without the lock
  std::atomic<bool> awaiting_empty_{true};   // awaiting_.empty(), read without the lock
  std::atomic<bool> fills_in_doubt_{false};  // in_doubt_from_ < connection_start_
  // Written by Place under request_mutex_ and by InheritFrom; read at login.
  std::atomic<int32_t> highest_order_ref_{0};

  // Last: stopped before the state they work on goes.
  RetryTimer retry_;
  RetryTimer hold_timer_;
};

// Process-wide count of queried orders whose filled volume differed from the platform's;
// never reset by the gateway (OrderFlow::ResetProcessWideStateForTest resets it for
// tests). Trader API's thread.
int32_t FillChangeCount();
