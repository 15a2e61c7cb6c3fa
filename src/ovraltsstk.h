// OvraLtsstk: the gateway's one session with the broker's securities trading front.
//
// It owns the trader API object (created by StartApi, released by ReleaseApi or the
// destructor, never deleted), is that object's callback object, keeps what the broker
// assigned at login (front id, session id, order references), reports the broker
// account's state to the platform, and turns the broker's returns and query answers into
// the platform's Order, ExecRpt, Cash and QueryPositionRsp messages.
//
// Threads:
// - Constructor, destructor, ConnectLts, StartApi, ReleaseApi, ClearLinkFlags and the
//   unfinished-order table's writers run on the platform link's thread.
// - The CSecurityFtdcTraderSpi callbacks run on the trader API's thread.
// - The counters, front id, session id and the flags are atomics; the registry and the
//   unfinished-order table have their own locks; the broker id, user id and password are
//   guarded by the credentials lock. The query gatherings are touched only by callbacks.
// - The destructor and ReleaseApi detach and release the API first; the API's Release
//   joins its thread, so no callback runs on the object afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "order_registry.h"
#include "trader_api.h"

// One order that the platform reported as unfinished, keyed by its order key.
struct UnfinishedOrder {
  std::string cl_ord_id;
  int32_t status = 0;
  int32_t filled_volume = 0;   // fills the platform knows of
  int32_t counted_volume = 0;  // fills of the trade replay matched against filled_volume
};

class OvraLtsstk : public CSecurityFtdcTraderSpi {
 public:
  // flow_path: the directory handed to CreateFtdcTraderApi; null leaves it empty.
  explicit OvraLtsstk(const char* flow_path);
  ~OvraLtsstk() override;
  OvraLtsstk(const OvraLtsstk&) = delete;
  OvraLtsstk& operator=(const OvraLtsstk&) = delete;

  // ---- Platform link's thread ----

  // Stores the front address ("tcp://" put in front unless the uri begins with it in
  // any case), broker id, user id and password, then StartApi.
  void Connect(const char* uri, const char* broker_id, const char* user_id,
               const char* password);
  // Creates, sets up and starts the trader API unless created already. When the API
  // cannot be created it logs an ERROR line and reports AS_ERROR to the platform.
  void StartApi();
  // Detaches this object from the trader API and releases it, if one exists.
  void ReleaseApi();
  // Clears the connected and logged-in flags (the exit paths).
  void ClearLinkFlags();

  // Adds or overwrites an entry of the unfinished-order table.
  void SetUnfinishedOrder(const std::string& order_key, const UnfinishedOrder& entry);
  // Sends the session's one order query when logged in, no order query was made and the
  // unfinished-order table has entries. Safe from both threads; at most one query goes
  // out per session object.
  void QueryOrdersOnce();

  // ---- Any thread ----

  CSecurityFtdcTraderApi* api() const { return api_.load(); }
  bool api_created() const { return api_created_.load(); }
  bool connected() const { return connected_.load(); }
  bool logged_in() const { return logged_in_.load(); }
  int32_t front_id() const { return front_id_.load(); }
  int32_t session_id() const { return session_id_.load(); }
  const std::string& flow_path() const { return flow_path_; }
  std::string front_address() const;
  std::string broker_id() const;
  std::string user_id() const;
  bool order_query_made() const;

  // Each call hands out a distinct value: the counter increased by one.
  int32_t NextRequestId() { return ++request_id_; }
  int32_t NextOrderRef() { return ++order_ref_; }

  // See report_order_mutex_; any thread.
  std::mutex& report_order_mutex() { return report_order_mutex_; }
  OrderRegistry& registry() { return registry_; }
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

  // "%d:%d:%s" of front id, session id and order reference, at most 127 characters.
  static std::string MakeOrderKey(int32_t front_id, int32_t session_id,
                                  const std::string& order_ref);

  // ---- Trader API's thread ----

  // Compares one answered order with the unfinished-order table and sends an Order when
  // its state or filled volume changed. True when the filled volume changed.
  bool ReconcileOrder(const CSecurityFtdcOrderField& order);

  void OnFrontConnected() override;
  void OnFrontDisconnected(int reason) override;
  void OnRspUserLogin(CSecurityFtdcRspUserLoginField* login, CSecurityFtdcRspInfoField* info,
                      int request_id, bool is_last) override;
  void OnRspUserLogout(CSecurityFtdcUserLogoutField* logout, CSecurityFtdcRspInfoField* info,
                       int request_id, bool is_last) override;
  void OnRspOrderInsert(CSecurityFtdcInputOrderField* order, CSecurityFtdcRspInfoField* info,
                        int request_id, bool is_last) override;
  void OnRspOrderAction(CSecurityFtdcOrderActionField* action,
                        CSecurityFtdcRspInfoField* info, int request_id,
                        bool is_last) override;
  void OnRspQryTradingAccount(CSecurityFtdcTradingAccountField* account,
                              CSecurityFtdcRspInfoField* info, int request_id,
                              bool is_last) override;
  void OnRspQryOrder(CSecurityFtdcOrderField* order, CSecurityFtdcRspInfoField* info,
                     int request_id, bool is_last) override;
  void OnRspQryTrade(CSecurityFtdcTradeField* trade, CSecurityFtdcRspInfoField* info,
                     int request_id, bool is_last) override;
  void OnRspQryInvestorPosition(CSecurityFtdcInvestorPositionField* position,
                                CSecurityFtdcRspInfoField* info, int request_id,
                                bool is_last) override;
  void OnRtnOrder(CSecurityFtdcOrderField* order) override;
  void OnRtnTrade(CSecurityFtdcTradeField* trade) override;
  void OnErrRtnOrderInsert(CSecurityFtdcInputOrderField* order,
                           CSecurityFtdcRspInfoField* info) override;
  void OnErrRtnOrderAction(CSecurityFtdcOrderActionField* action,
                           CSecurityFtdcRspInfoField* info) override;

 private:
  // Sends a BrokerAccount with broker_id and status.state (plus err_code/err_msg when
  // given).
  void SendAccountStatus(int32_t state, const std::string* err_code = nullptr,
                         const std::string* err_msg = nullptr);
  void SendLoginRequest();
  void HandleOrderReturn(const CSecurityFtdcOrderField& order);
  void HandleTradeReturn(const CSecurityFtdcTradeField& trade);
  void RefuseInsert(const CSecurityFtdcInputOrderField* order,
                    const CSecurityFtdcRspInfoField* info);
  void RefuseAction(const CSecurityFtdcOrderActionField* action,
                    const CSecurityFtdcRspInfoField* info);
  void HandleOrderAnswer(const CSecurityFtdcOrderField* order,
                         const CSecurityFtdcRspInfoField* info, bool is_last);
  void HandleTradeAnswer(const CSecurityFtdcTradeField* trade,
                         const CSecurityFtdcRspInfoField* info, bool is_last);
  void ReplayTrades();
  void HandlePositionAnswer(const CSecurityFtdcInvestorPositionField* position,
                            const CSecurityFtdcRspInfoField* info, bool is_last);
  void SendPositions();
  // Discards query answers in progress (a disconnection cut them off).
  void ClearGatherings();

  std::atomic<CSecurityFtdcTraderApi*> api_{nullptr};
  const std::string flow_path_;

  mutable std::mutex credentials_mutex_;
  // State below is protected by credentials_mutex_.
  std::string front_address_;
  std::string broker_id_;
  std::string user_id_;
  std::string password_;  // never logged

  std::atomic<int32_t> front_id_{0};
  std::atomic<int32_t> session_id_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> logged_in_{false};
  std::atomic<int32_t> request_id_{0};
  std::atomic<int32_t> order_ref_{0};
  std::atomic<bool> api_created_{false};

  OrderRegistry registry_;

  // Keeps each order's reports in the order they happened: placement holds it from the
  // insert request until the PendingNew (or rejected) report is sent, and the returns
  // and insert refusals take it before they report, so a fast broker cannot overtake the
  // PendingNew. Taken before any other lock of the session, held only for microseconds.
  std::mutex report_order_mutex_;

  mutable std::mutex unfinished_mutex_;
  // State below is protected by unfinished_mutex_.
  std::map<std::string, UnfinishedOrder> unfinished_;
  bool order_query_made_ = false;

  // Query answers being gathered; trader API's thread only.
  std::multimap<std::string, CSecurityFtdcTradeField> trades_;  // by trade time text
  std::map<std::string, CSecurityFtdcInvestorPositionField> positions_;  // by position key
  std::map<std::string, int32_t> day_volumes_;                           // by position key
};

// Connect of g_ltsstk (nothing when it is null). Platform link's thread.
void ConnectLts(const char* uri, const char* broker_id, const char* user_id,
                const char* password);

// Registers order_key with cl_ord_id in g_ltsstk's registry (nothing when g_ltsstk is
// null or the key is empty). Platform link's thread.
void RegisterOrderKey(const char* order_key, const char* cl_ord_id);

// Process-wide count of queried orders whose filled volume differed from the platform's;
// never reset by the gateway. Trader API's thread. The reset is a seam for tests.
int32_t FillChangeCount();
void ResetFillChangeCountForTest();
