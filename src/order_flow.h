// OrderFlow: one broker session's orders from placement to their last report. It owns
// the order-key registry, the unfinished-order table, the report lock and the trade
// gathering of the reconciliation, and turns the platform's place and cancel requests
// into broker requests and the broker's returns, refusals and order and trade query
// answers into the platform's Order and ExecRpt messages.
//
// Owned by the session (OvraLtsstk), which it uses for the trader API, the broker and
// user ids, front id, session id and the request-id and order-reference counters.
//
// Threads:
// - Platform link's thread: Place, Cancel, AddUnfinishedOrders, QueryOrdersOnce.
// - Trader API's thread: OnOrderReturn, OnTradeReturn, OnInsertRefused,
//   OnActionRefused, OnOrderAnswer, OnTradeAnswer, OnFrontDisconnected.
// - Any thread: the lookups (Find*, UnfinishedOrderCount, order_query_made) and
//   RegisterOrderKey.
// Lock order: report_mutex_, then unfinished_mutex_, then the registry's own lock; each
// is held for microseconds and no lock is held while calling the platform library except
// report_mutex_ (which keeps each order's reports in the order they happened).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api.pb.h"
#include "order_registry.h"
#include "td.pb.h"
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
  explicit OrderFlow(OvraLtsstk& session) : session_(session) {}
  OrderFlow(const OrderFlow&) = delete;
  OrderFlow& operator=(const OrderFlow&) = delete;

  // ---- Platform link's thread ----

  // Sends the order to the broker; answers at once with the order pending (order_id =
  // its order key, status 10), or rejected when the trader API or a local check
  // refuses it.
  void Place(message::Order& order);
  // Sends a cancel for the order named by order_id ("front:session:reference").
  void Cancel(const message::Order& order);
  // Registers the platform's unfinished orders and fills the unfinished-order table;
  // then QueryOrdersOnce (the broker login may have succeeded before the answer came).
  void AddUnfinishedOrders(const message::QueryOrderRsp& answer);
  // Sends the session's one order query when logged in, no order query was made and the
  // unfinished-order table has entries. Safe from both threads; at most one query goes
  // out per session object.
  void QueryOrdersOnce();

  // ---- Trader API's thread ----

  void OnOrderReturn(const CSecurityFtdcOrderField& order);
  void OnTradeReturn(const CSecurityFtdcTradeField& trade);
  // A refused insert or cancel; null records are ignored.
  void OnInsertRefused(const CSecurityFtdcInputOrderField* order,
                       const CSecurityFtdcRspInfoField* info);
  void OnActionRefused(const CSecurityFtdcOrderActionField* action,
                       const CSecurityFtdcRspInfoField* info);
  void OnOrderAnswer(const CSecurityFtdcOrderField* order, const CSecurityFtdcRspInfoField* info,
                     bool is_last);
  void OnTradeAnswer(const CSecurityFtdcTradeField* trade, const CSecurityFtdcRspInfoField* info,
                     bool is_last);
  // Answers cut off by the disconnection must not be added into the next ones.
  void OnFrontDisconnected();
  // Compares one answered order with the unfinished-order table and sends an Order when
  // its state or filled volume changed. True when the filled volume changed.
  bool ReconcileOrder(const CSecurityFtdcOrderField& order);

  // ---- Any thread ----

  void RegisterOrderKey(const std::string& order_key, const std::string& cl_ord_id) {
    registry_.RegisterOrderKey(order_key, cl_ord_id);
  }
  void RegisterExchangeOrderId(const std::string& exchange_order_id,
                               const std::string& order_key) {
    registry_.RegisterExchangeOrderId(exchange_order_id, order_key);
  }
  std::string FindClOrdId(const std::string& order_key) const {
    return registry_.FindClOrdId(order_key);
  }
  std::string FindOrderKey(const std::string& exchange_order_id) const {
    return registry_.FindOrderKey(exchange_order_id);
  }
  std::optional<UnfinishedOrder> FindUnfinishedOrder(const std::string& order_key) const;
  std::size_t UnfinishedOrderCount() const;
  bool order_query_made() const;
  // The registry itself, for benchmarks that preload it.
  OrderRegistry& registry() { return registry_; }

 private:
  void SetUnfinishedOrder(const std::string& order_key, const UnfinishedOrder& entry);
  void ReplayTrades();

  OvraLtsstk& session_;
  OrderRegistry registry_;

  // Keeps each order's reports in the order they happened: placement holds it from the
  // insert request until the PendingNew (or rejected) report is sent, and the returns
  // and insert refusals take it before they report, so a fast broker cannot overtake the
  // PendingNew. Taken before any other lock, held only for microseconds.
  std::mutex report_mutex_;

  mutable std::mutex unfinished_mutex_;
  // State below is protected by unfinished_mutex_.
  std::map<std::string, UnfinishedOrder> unfinished_;
  bool order_query_made_ = false;

  // Trade query answers being gathered, by trade time text; trader API's thread only.
  std::multimap<std::string, CSecurityFtdcTradeField> trades_;
};

// Process-wide count of queried orders whose filled volume differed from the platform's;
// never reset by the gateway. Trader API's thread. The reset is a seam for tests.
int32_t FillChangeCount();
void ResetFillChangeCountForTest();
