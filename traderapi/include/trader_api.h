// The broker's trader API as the gateway uses it: a request interface
// (CSecurityFtdcTraderApi) and a callback interface (CSecurityFtdcTraderSpi).
//
// Operations and callbacks are declared in the order of their places in the broker's
// interface; the comments give each place. Any broker library can be put behind this
// interface by an adapter; traderapi/ holds our own implementation over TCP.
//
// Threads: every callback arrives on the API object's own thread. Requests may be made
// from any thread; they are written to the connection on the calling thread.
#pragma once

#include "trader_records.h"

// Flow subscription types.
enum TraderFlowResume {
  TERT_RESTART = 0,  // replay the day's returns from the start
  TERT_RESUME = 1,   // resume from the position kept in the flow directory
  TERT_QUICK = 2,    // only returns produced after the subscription
};

// Request results.
enum TraderRequestResult {
  TRADER_REQ_SENT = 0,
  TRADER_REQ_NOT_CONNECTED = -1,
  TRADER_REQ_TOO_MANY_PENDING = -2,
  TRADER_REQ_RATE_LIMITED = -3,
};

class CSecurityFtdcTraderSpi {
 public:
  virtual ~CSecurityFtdcTraderSpi() = default;

  virtual void OnFrontConnected() {}                   // 1
  virtual void OnFrontDisconnected(int /*reason*/) {}  // 2
  virtual void OnRspUserLogin(CSecurityFtdcRspUserLoginField* /*login*/,
                              CSecurityFtdcRspInfoField* /*info*/, int /*request_id*/,
                              bool /*is_last*/) {}  // 5
  virtual void OnRspUserLogout(CSecurityFtdcUserLogoutField* /*logout*/,
                               CSecurityFtdcRspInfoField* /*info*/, int /*request_id*/,
                               bool /*is_last*/) {}  // 6
  virtual void OnRspOrderInsert(CSecurityFtdcInputOrderField* /*order*/,
                                CSecurityFtdcRspInfoField* /*info*/, int /*request_id*/,
                                bool /*is_last*/) {}  // 7
  virtual void OnRspOrderAction(CSecurityFtdcOrderActionField* /*action*/,
                                CSecurityFtdcRspInfoField* /*info*/, int /*request_id*/,
                                bool /*is_last*/) {}  // 8
  virtual void OnRspQryTradingAccount(CSecurityFtdcTradingAccountField* /*account*/,
                                      CSecurityFtdcRspInfoField* /*info*/, int /*request_id*/,
                                      bool /*is_last*/) {}  // 15
  virtual void OnRspQryOrder(CSecurityFtdcOrderField* /*order*/,
                             CSecurityFtdcRspInfoField* /*info*/, int /*request_id*/,
                             bool /*is_last*/) {}  // 30
  virtual void OnRspQryTrade(CSecurityFtdcTradeField* /*trade*/,
                             CSecurityFtdcRspInfoField* /*info*/, int /*request_id*/,
                             bool /*is_last*/) {}  // 31
  virtual void OnRspQryInvestorPosition(CSecurityFtdcInvestorPositionField* /*position*/,
                                        CSecurityFtdcRspInfoField* /*info*/, int /*request_id*/,
                                        bool /*is_last*/) {}      // 32
  virtual void OnRtnOrder(CSecurityFtdcOrderField* /*order*/) {}  // 33
  virtual void OnRtnTrade(CSecurityFtdcTradeField* /*trade*/) {}  // 34
  virtual void OnErrRtnOrderInsert(CSecurityFtdcInputOrderField* /*order*/,
                                   CSecurityFtdcRspInfoField* /*info*/) {}  // 35
  virtual void OnErrRtnOrderAction(CSecurityFtdcOrderActionField* /*action*/,
                                   CSecurityFtdcRspInfoField* /*info*/) {}  // 36
};

class CSecurityFtdcTraderApi {
 public:
  // Creates an API object that keeps its flow files in flow_path (a directory path
  // ending with "/"; an empty path means the working directory). Returns null when the
  // object cannot be created. The object is destroyed only by Release.
  static CSecurityFtdcTraderApi* CreateFtdcTraderApi(const char* flow_path = "");

  // 1: stops the API thread and joins it, then destroys the object. After it returns no
  // callback runs. May be called from inside a callback of this object.
  virtual void Release() = 0;
  // 2: starts the API thread, which connects to the registered front.
  virtual void Init() = 0;
  // 5: the front's address, "tcp://host:port".
  virtual void RegisterFront(const char* front_address) = 0;
  // 6: the callback object, or null to stop deliveries.
  virtual void RegisterSpi(CSecurityFtdcTraderSpi* spi) = 0;
  // 7, 8: flow subscriptions (TraderFlowResume), before Init.
  virtual void SubscribePrivateTopic(int resume_type) = 0;
  virtual void SubscribePublicTopic(int resume_type) = 0;
  // 9
  virtual int ReqUserLogin(CSecurityFtdcReqUserLoginField* login, int request_id) = 0;
  // 11, 12
  virtual int ReqOrderInsert(CSecurityFtdcInputOrderField* order, int request_id) = 0;
  virtual int ReqOrderAction(CSecurityFtdcOrderActionField* action, int request_id) = 0;
  // 19
  virtual int ReqQryTradingAccount(CSecurityFtdcQryTradingAccountField* query, int request_id) = 0;
  // 34, 35, 36
  virtual int ReqQryOrder(CSecurityFtdcQryOrderField* query, int request_id) = 0;
  virtual int ReqQryTrade(CSecurityFtdcQryTradeField* query, int request_id) = 0;
  virtual int ReqQryInvestorPosition(CSecurityFtdcQryInvestorPositionField* query,
                                     int request_id) = 0;

 protected:
  virtual ~CSecurityFtdcTraderApi() = default;
};
