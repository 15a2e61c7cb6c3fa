/*
 * Runs the broker session from connection to login and hands order events to flow_. Connect stores
 * the credentials and starts the API; from then on the API's callbacks drive the state: a
 * connection sends the login, and a successful login sets the ids, the order reference counter and
 * the logged-in flag before flow_ is told. A disconnection undoes the flags and discards
 * half-received answers. The flags are changed first, then published as metrics, then reported to
 * the platform, so a report never runs ahead of the state it describes.
 */
#include "ovraltsstk.h"

#include <easylogging++.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "callback_guard.h"
#include "conversions.h"
#include "gateway_metrics.h"
#include "globals.h"
#include "link_address.h"
#include "ovra.h"

namespace {

// Why "tcp://HOST:PORT[?options]" cannot be connected to; empty when it has that form by
// the links' address rules. The options' names and values are the trader API's to judge.
std::string FrontAddressProblem(const std::string& address) {
  // The parsed parts are discarded; only the verdict and its reason matter here.
  LinkAddress parsed;
  std::string problem;
  return ParseLinkAddress(address, {"tcp"}, &parsed, &problem) ? std::string() : problem;
}

}  // namespace

// A std::string must not be built from a null pointer, hence the test.
OvraLtsstk::OvraLtsstk(const char* flow_path) : flow_path_(flow_path != nullptr ? flow_path : "") {}

// flow_ is a member and outlives this body, so a callback still running until Release has joined
// the API thread meets a live object.
OvraLtsstk::~OvraLtsstk() {
  flow_.Stop();
  ReleaseApi();
}

void OvraLtsstk::Connect(const char* uri, const char* broker_id, const char* user_id,
                         const char* password) {
  std::string address = uri != nullptr ? uri : "";
  {
    MutexLock lock(credentials_mutex_);
    if (address.size() >= 6 && strncasecmp(address.c_str(), "tcp://", 6) == 0)
      front_address_ = address;
    else
      front_address_ = "tcp://" + address;
    broker_id_ = broker_id != nullptr ? broker_id : "";
    user_id_ = user_id != nullptr ? user_id : "";
    password_ = password != nullptr ? password : "";
  }
  // Called after the lock is released, because StartApi reads the address through front_address(),
  // which takes the same lock. With an API already running this does nothing: new credentials
  // serve the next login, but a new address waits until the API is released and created again.
  StartApi();
}

void OvraLtsstk::StartApi() {
  if (api_.load() != nullptr) return;
  CSecurityFtdcTraderApi* api = CSecurityFtdcTraderApi::CreateFtdcTraderApi(flow_path_.c_str());
  if (api == nullptr) {
    LOG(ERROR) << "StartApi: the trader API could not be created, flow path " << flow_path_;
    const std::string message = "OVRA:trader API could not be created";
    SendAccountStatus(message::BrokerAccount::AS_ERROR, nullptr, &message);
    return;
  }
  // Stored before Init, since OnFrontConnected may then arrive on the API's thread and
  // SendLoginRequest needs api_ to send the login.
  api_.store(api);
  api->RegisterSpi(this);
  // TERT_QUICK asks for messages from login onwards, without a replay of earlier ones. Callback
  // object, topics and front must all be set before Init starts the connection.
  api->SubscribePrivateTopic(TERT_QUICK);
  api->SubscribePublicTopic(TERT_QUICK);
  const std::string address = front_address();
  api->RegisterFront(address.c_str());
  api->Init();
  const std::string problem = FrontAddressProblem(address);
  if (!problem.empty()) {
    // The trader API cannot connect to it: the platform must hear why, not wait.
    LOG(ERROR) << "StartApi: front address " << address << " cannot be used: " << problem;
    const std::string message = "OVRA:front address cannot be used: " + problem;
    SendAccountStatus(message::BrokerAccount::AS_ERROR, nullptr, &message);
  }
}

void OvraLtsstk::ReleaseApi() {
  // The exchange lets one caller alone obtain the pointer, so a second call, such as the
  // destructor's after an explicit release, finds null and does nothing.
  CSecurityFtdcTraderApi* api = api_.exchange(nullptr);
  if (api != nullptr) {
    api->RegisterSpi(nullptr);
    api->Release();  // joins the API thread: no callback runs after this
  }
}

void OvraLtsstk::ClearLinkFlags() {
  // Both flags fall under the report lock, the one under which a login sets its ids and flag, so
  // the two changes cannot interleave.
  flow_.RunUnderReportLock([&] {
    connected_.store(false);
    logged_in_.store(false);
  });
  PublishLinkState();
}

void OvraLtsstk::PublishLinkState() const {
  Metrics().broker_connected.Set(connected_.load() ? 1 : 0);
  Metrics().broker_logged_in.Set(logged_in_.load() ? 1 : 0);
  UpdateReadiness();
}

// Example: two threads both read 41. One stores 42 and returns it; the other's exchange fails,
// reloads `current` as 42, and it returns 43. The limit is tested again after each failure because
// `current` may have reached it meanwhile; at INT32_MAX the counter stays unchanged.
std::optional<int32_t> OvraLtsstk::NextOrderRef() {
  int32_t current = order_ref_.load();
  do {
    if (current == std::numeric_limits<int32_t>::max()) return std::nullopt;
  } while (!order_ref_.compare_exchange_weak(current, current + 1));
  return current + 1;
}

std::string OvraLtsstk::front_address() const {
  MutexLock lock(credentials_mutex_);
  return front_address_;
}

std::string OvraLtsstk::broker_id() const {
  MutexLock lock(credentials_mutex_);
  return broker_id_;
}

std::string OvraLtsstk::user_id() const {
  MutexLock lock(credentials_mutex_);
  return user_id_;
}

// Takes the credentials lock through broker_id(), so callers must not hold it. A null code or text
// leaves that field unset instead of empty.
void OvraLtsstk::SendAccountStatus(int32_t state, const std::string* err_code,
                                   const std::string* err_msg) {
  message::BrokerAccount account;
  account.set_broker_id(broker_id());
  message::BrokerAccount::AccountStatus* status = account.mutable_status();
  status->set_state(state);
  if (err_code != nullptr) status->set_err_code(*err_code);
  if (err_msg != nullptr) status->set_err_msg(*err_msg);
  ovra_send_broker_account_status_rsp(account);
}

void OvraLtsstk::SendLoginRequest() {
  CSecurityFtdcReqUserLoginField login;
  // Fields not filled in below go out as zeros, not as stack contents.
  std::memset(&login, 0, sizeof(login));
  {
    MutexLock lock(credentials_mutex_);
    CopyText(login.broker_id, broker_id_);
    CopyText(login.user_id, user_id_);
    CopyText(login.password, password_);
  }
  CSecurityFtdcTraderApi* api = api_.load();
  // After ReleaseApi there is no API object, and the login is skipped.
  if (api != nullptr) api->ReqUserLogin(&login, NextRequestId());
  // Wipes the copy on the stack only; password_ is kept for the login after a reconnection.
  std::memset(login.password, 0, sizeof(login.password));
}

void OvraLtsstk::OnFrontConnected() {
  RunGuarded("OnFrontConnected", [&] {
    LOG(INFO) << "OnFrontConnected";
    connected_.store(true);
    Metrics().broker_connects.Add();
    PublishLinkState();
    SendAccountStatus(message::BrokerAccount::AS_CONNECTED);
    // Sent on every connection, so a restored link logs in again by itself. logged_in_ stays false
    // until OnRspUserLogin sets it.
    SendLoginRequest();
  });
}

void OvraLtsstk::OnFrontDisconnected(int /*reason*/) {
  RunGuarded("OnFrontDisconnected", [&] {
    LOG(ERROR) << "OnFrontDisconnected";
    // The flags fall before flow_ hears of the disconnection, so its handler already finds the
    // session down.
    flow_.RunUnderReportLock([&] {
      connected_.store(false);
      logged_in_.store(false);
    });
    Metrics().broker_disconnects.Add();
    PublishLinkState();
    // Answers cut off by the disconnection must not be added into the next ones.
    ClearGatherings();
    flow_.OnFrontDisconnected();
    SendAccountStatus(message::BrokerAccount::AS_DISCONNECTED);
  });
}

void OvraLtsstk::OnRspUserLogin(CSecurityFtdcRspUserLoginField* login,
                                CSecurityFtdcRspInfoField* info, int /*request_id*/, bool is_last) {
  RunGuarded("OnRspUserLogin", [&] {
    if (is_last && AnswerSucceeded(info)) {
      // Without the record there are no ids or maximum reference to work with, so this success is
      // counted and reported as a refusal.
      if (login == nullptr) {
        LOG(ERROR) << "OnRspUserLogin: successful login answer without login record";
        logged_in_.store(false);
        Metrics().broker_login_refusals.Add();
        PublishLinkState();
        const std::string message = "OVRA:login answer without login record";
        SendAccountStatus(message::BrokerAccount::AS_ERROR, nullptr, &message);
        return;
      }
      LOG(INFO) << "OnRspUserLogin: Login successful!";
      // A negative maximum counts from 0: no reference handed out is negative.
      int32_t max_ref = std::max(ToInt32Clamped(ReadText(login->max_order_ref)), 0);
      // The guard prevents overflow at INT32_MAX. Example: a broker maximum of 120 becomes 121; if
      // flow_ has used up to 130, the counter starts at 130 and NextOrderRef gives 131. With
      // nothing higher in flow_ it starts at 121 and gives 122.
      if (max_ref < std::numeric_limits<int32_t>::max()) ++max_ref;
      // A place request sees the new ids and the flag together, or neither. References
      // continue above every one already used, also when the broker's maximum is lower
      // (the last orders before a drop never reached it): an insert answer names its order
      // by reference only, so a reference used twice in a day could answer the wrong order.
      flow_.RunUnderReportLock([&] {
        front_id_.store(login->front_id);
        session_id_.store(login->session_id);
        order_ref_.store(std::max(max_ref, flow_.highest_order_ref()));
        // Rearms FirstOrderRefShortage, so running out is logged once per login.
        order_refs_short_told_.store(false);
        logged_in_.store(true);
      });
      Metrics().broker_logins.Add();
      PublishLinkState();
      SendAccountStatus(message::BrokerAccount::AS_LOGGEDIN);
      flow_.OnBrokerLoggedIn();
      return;
    }
    if (info != nullptr)
      LOG(INFO) << "OnRspUserLogin: Login Fail!" << GbkToUtf8(ReadText(info->error_msg));
    else
      LOG(INFO) << "OnRspUserLogin: Login Fail!";
    logged_in_.store(false);
    Metrics().broker_login_refusals.Add();
    PublishLinkState();
    if (info != nullptr) {
      const std::string code = std::to_string(info->error_id);
      // The broker's text is GBK, while protobuf string fields carry UTF-8.
      const std::string text = GbkToUtf8(ReadText(info->error_msg));
      SendAccountStatus(message::BrokerAccount::AS_ERROR, &code, &text);
    } else {
      SendAccountStatus(message::BrokerAccount::AS_ERROR);
    }
  });
}

void OvraLtsstk::OnRspUserLogout(CSecurityFtdcUserLogoutField* /*logout*/,
                                 CSecurityFtdcRspInfoField* info, int /*request_id*/,
                                 bool is_last) {
  RunGuarded("OnRspUserLogout", [&] {
    LOG(INFO) << "OnRspUserLogout";
    if (is_last && AnswerSucceeded(info)) {
      // Only the login ends; the link is still up, so connected_ is untouched and the platform is
      // told AS_CONNECTED. A refused logout changes nothing.
      flow_.RunUnderReportLock([&] { logged_in_.store(false); });
      PublishLinkState();
      SendAccountStatus(message::BrokerAccount::AS_CONNECTED);
    }
  });
}

void ConnectLts(const char* uri, const char* broker_id, const char* user_id, const char* password) {
  if (g_ltsstk != nullptr) g_ltsstk->Connect(uri, broker_id, user_id, password);
}

void RegisterOrderKey(const char* order_key, const char* cl_ord_id) {
  if (g_ltsstk == nullptr || order_key == nullptr) return;
  // A null cl_ord_id is passed as empty text, leaving the key linked to no usable id.
  g_ltsstk->flow().RegisterOrderKey(order_key, cl_ord_id != nullptr ? cl_ord_id : "");
}

// ---- Order callbacks: the order flow handles them ----

void OvraLtsstk::OnRtnOrder(CSecurityFtdcOrderField* order) {
  RunGuarded("OnRtnOrder", [&] {
    if (order != nullptr) flow_.OnOrderReturn(*order);
  });
}

void OvraLtsstk::OnRtnTrade(CSecurityFtdcTradeField* trade) {
  RunGuarded("OnRtnTrade", [&] {
    if (trade != nullptr) flow_.OnTradeReturn(*trade);
  });
}

void OvraLtsstk::OnRspOrderInsert(CSecurityFtdcInputOrderField* order,
                                  CSecurityFtdcRspInfoField* info, int /*request_id*/,
                                  bool /*is_last*/) {
  RunGuarded("OnRspOrderInsert", [&] {
    // A missing info record or error id 0 both mean acceptance; any other id is a refusal.
    if (info != nullptr && info->error_id != 0)
      flow_.OnInsertRefused(order, info);
    else
      flow_.OnInsertAccepted(order);
  });
}

void OvraLtsstk::OnErrRtnOrderInsert(CSecurityFtdcInputOrderField* order,
                                     CSecurityFtdcRspInfoField* info) {
  // This callback exists only for errors, so the error id is not tested.
  RunGuarded("OnErrRtnOrderInsert", [&] { flow_.OnInsertRefused(order, info); });
}

void OvraLtsstk::OnRspOrderAction(CSecurityFtdcOrderActionField* action,
                                  CSecurityFtdcRspInfoField* info, int /*request_id*/,
                                  bool /*is_last*/) {
  RunGuarded("OnRspOrderAction", [&] {
    // An accepted cancel needs no action here: the order's own return shows its outcome. The last
    // argument tells flow_ which of the two callbacks brought the refusal, false here and true
    // from OnErrRtnOrderAction.
    if (info != nullptr && info->error_id != 0) flow_.OnActionRefused(action, info, false);
  });
}

void OvraLtsstk::OnErrRtnOrderAction(CSecurityFtdcOrderActionField* action,
                                     CSecurityFtdcRspInfoField* info) {
  RunGuarded("OnErrRtnOrderAction", [&] { flow_.OnActionRefused(action, info, true); });
}

void OvraLtsstk::OnRspQryOrder(CSecurityFtdcOrderField* order, CSecurityFtdcRspInfoField* info,
                               int request_id, bool is_last) {
  // The record is passed on even when null, as an answer without orders has none, and is_last must
  // still reach flow_ to end the gathering.
  RunGuarded("OnRspQryOrder", [&] { flow_.OnOrderAnswer(order, info, request_id, is_last); });
}

void OvraLtsstk::OnRspQryTrade(CSecurityFtdcTradeField* trade, CSecurityFtdcRspInfoField* info,
                               int request_id, bool is_last) {
  RunGuarded("OnRspQryTrade", [&] { flow_.OnTradeAnswer(trade, info, request_id, is_last); });
}
