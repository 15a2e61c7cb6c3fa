// OvraLtsstk: the gateway's one session with the broker's securities trading front.
//
// It owns the trader API object (created by StartApi, released by ReleaseApi or the
// destructor, never deleted), is that object's callback object, keeps what the broker
// assigned at login (front id, session id, order references), reports the broker
// account's state to the platform and answers the cash and position queries. Its order
// flow (order_flow.h) owns everything about orders; the order callbacks forward to it.
//
// Threads:
// - Constructor, destructor, ConnectLts, StartApi, ReleaseApi and ClearLinkFlags run on
//   the platform link's thread.
// - The CSecurityFtdcTraderSpi callbacks run on the trader API's thread.
// - The counters, front id, session id and the flags are atomics; the broker id, user id
//   and password are guarded by the credentials lock. The position gathering is touched
//   only by callbacks. The order flow states its own thread contract.
// - The destructor and ReleaseApi detach and release the API first; the API's Release
//   joins its thread, so no callback runs on the object afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "answer_bound.h"
#include "order_flow.h"
#include "thread_annotations.h"
#include "trader_api.h"

class OvraLtsstk : public CSecurityFtdcTraderSpi {
 public:
  // Records one position answer may have: no account holds that many positions (one
  // record per exchange, code, kind and day). An answer passing it is cut off and
  // answered empty, as an error answer is.
  static constexpr std::size_t kMaxPositionRecords = 100000;
  // Records one trading-account answer may have (one per currency is usual); the rest of
  // an answer passing it is dropped.
  static constexpr std::size_t kMaxCashRecords = 100;

  // flow_path: the directory handed to CreateFtdcTraderApi; null leaves it empty.
  explicit OvraLtsstk(const char* flow_path);
  ~OvraLtsstk() override;
  OvraLtsstk(const OvraLtsstk&) = delete;
  OvraLtsstk& operator=(const OvraLtsstk&) = delete;

  // ---- Platform link's thread ----

  // Stores the front address ("tcp://" put in front unless the uri begins with it in
  // any case), broker id, user id and password, then StartApi.
  void Connect(const char* uri, const char* broker_id, const char* user_id, const char* password)
      EXCLUDES(credentials_mutex_);
  // Creates, sets up and starts the trader API unless created already. When the API
  // cannot be created it logs an ERROR line and reports AS_ERROR to the platform.
  void StartApi();
  // Detaches this object from the trader API and releases it, if one exists.
  void ReleaseApi();
  // Clears the connected and logged-in flags (the exit paths).
  void ClearLinkFlags();
  // Publishes the connected and logged-in flags as metrics and readiness. Any thread.
  void PublishLinkState() const;

  // ---- Any thread ----

  CSecurityFtdcTraderApi* api() const { return api_.load(); }
  bool connected() const { return connected_.load(); }
  bool logged_in() const { return logged_in_.load(); }
  int32_t front_id() const { return front_id_.load(); }
  int32_t session_id() const { return session_id_.load(); }
  const std::string& flow_path() const { return flow_path_; }
  std::string front_address() const EXCLUDES(credentials_mutex_);
  std::string broker_id() const EXCLUDES(credentials_mutex_);
  std::string user_id() const EXCLUDES(credentials_mutex_);
  // Writes the broker and user ids into a request record's broker_id and investor_id
  // (cut to the fields, as CopyText does): one hold of the lock and no copy on the heap,
  // for the records of every request.
  template <typename Record>
  void CopyAccountIds(Record& record) const EXCLUDES(credentials_mutex_) {
    MutexLock lock(credentials_mutex_);
    CopyText(record.broker_id, broker_id_);
    CopyText(record.investor_id, user_id_);
  }
  OrderFlow& flow() { return flow_; }

  // Each call hands out a distinct value: the counter increased by one.
  int32_t NextRequestId() { return ++request_id_; }
  // The next order reference: the counter increased by one, counting on from the broker's
  // maximum order reference at login. Nothing once the counter stands at INT32_MAX: a
  // reference is never wrapped, negative or used twice.
  std::optional<int32_t> NextOrderRef();
  // True for the first caller after the references of this login ran out (it logs that).
  bool FirstOrderRefShortage() { return !order_refs_short_told_.exchange(true); }

  // ---- Trader API's thread ----

  void OnFrontConnected() override;
  void OnFrontDisconnected(int reason) override;
  void OnRspUserLogin(CSecurityFtdcRspUserLoginField* login, CSecurityFtdcRspInfoField* info,
                      int request_id, bool is_last) override;
  void OnRspUserLogout(CSecurityFtdcUserLogoutField* logout, CSecurityFtdcRspInfoField* info,
                       int request_id, bool is_last) override;
  void OnRspOrderInsert(CSecurityFtdcInputOrderField* order, CSecurityFtdcRspInfoField* info,
                        int request_id, bool is_last) override;
  void OnRspOrderAction(CSecurityFtdcOrderActionField* action, CSecurityFtdcRspInfoField* info,
                        int request_id, bool is_last) override;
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
                         const std::string* err_msg = nullptr) EXCLUDES(credentials_mutex_);
  void SendLoginRequest() EXCLUDES(credentials_mutex_);
  void HandlePositionAnswer(const CSecurityFtdcInvestorPositionField* position,
                            const CSecurityFtdcRspInfoField* info, int request_id, bool is_last);
  void SendPositions();
  // Discards position and cash answers in progress (a disconnection cut them off).
  void ClearGatherings();

  std::atomic<CSecurityFtdcTraderApi*> api_{nullptr};
  const std::string flow_path_;

  mutable Mutex credentials_mutex_;
  // State below is protected by credentials_mutex_.
  std::string front_address_ GUARDED_BY(credentials_mutex_);
  std::string broker_id_ GUARDED_BY(credentials_mutex_);
  std::string user_id_ GUARDED_BY(credentials_mutex_);
  std::string password_ GUARDED_BY(credentials_mutex_);  // never logged

  std::atomic<int32_t> front_id_{0};
  std::atomic<int32_t> session_id_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> logged_in_{false};
  std::atomic<int32_t> request_id_{0};
  std::atomic<int32_t> order_ref_{0};
  std::atomic<bool> order_refs_short_told_{false};

  OrderFlow flow_{*this};

  // Position answers being gathered; trader API's thread only.
  std::map<std::string, CSecurityFtdcInvestorPositionField> positions_;  // by position key
  std::map<std::string, int32_t> day_volumes_;                           // by position key
  AnswerBound position_bound_{kMaxPositionRecords};
  AnswerBound cash_bound_{kMaxCashRecords};  // trader API's thread only, too
};

// Connect of g_ltsstk (nothing when it is null). Platform link's thread.
void ConnectLts(const char* uri, const char* broker_id, const char* user_id, const char* password);

// Registers order_key with cl_ord_id in g_ltsstk's registry (nothing when g_ltsstk is
// null or the key is empty). Platform link's thread.
void RegisterOrderKey(const char* order_key, const char* cl_ord_id);
