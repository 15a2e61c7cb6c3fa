#include "ovraltsstk.h"

#include <easylogging++.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "callback_guard.h"
#include "conversions.h"
#include "globals.h"
#include "ovra.h"

namespace {

bool AnswerSucceeded(const CSecurityFtdcRspInfoField* info) {
  return info == nullptr || info->error_id == 0;
}

}  // namespace

OvraLtsstk::OvraLtsstk(const char* flow_path)
    : flow_path_(flow_path != nullptr ? flow_path : "") {}

OvraLtsstk::~OvraLtsstk() { ReleaseApi(); }

std::string OvraLtsstk::MakeOrderKey(int32_t front_id, int32_t session_id,
                                     const std::string& order_ref) {
  // "%d:%d:%s" into a 128-byte buffer (at most 127 characters), without printf's cost:
  // this runs for every order placed and every order return.
  char key[128];
  char* end = key + sizeof(key) - 1;
  char* p = std::to_chars(key, end, front_id).ptr;
  *p++ = ':';
  p = std::to_chars(p, end, session_id).ptr;
  *p++ = ':';
  const std::size_t room = static_cast<std::size_t>(end - p);
  const std::size_t ref_size = strnlen(order_ref.c_str(), room);
  std::memcpy(p, order_ref.data(), ref_size);
  return std::string(key, static_cast<std::size_t>(p - key) + ref_size);
}

void OvraLtsstk::Connect(const char* uri, const char* broker_id, const char* user_id,
                         const char* password) {
  std::string address = uri != nullptr ? uri : "";
  {
    std::lock_guard<std::mutex> lock(credentials_mutex_);
    if (address.size() >= 6 && strncasecmp(address.c_str(), "tcp://", 6) == 0)
      front_address_ = address;
    else
      front_address_ = "tcp://" + address;
    broker_id_ = broker_id != nullptr ? broker_id : "";
    user_id_ = user_id != nullptr ? user_id : "";
    password_ = password != nullptr ? password : "";
  }
  StartApi();
}

void OvraLtsstk::StartApi() {
  if (api_created_.load()) return;
  CSecurityFtdcTraderApi* api = CSecurityFtdcTraderApi::CreateFtdcTraderApi(flow_path_.c_str());
  if (api == nullptr) {
    LOG(ERROR) << "StartApi: the trader API could not be created, flow path " << flow_path_;
    const std::string message = "OVRA:trader API could not be created";
    SendAccountStatus(message::BrokerAccount::AS_ERROR, nullptr, &message);
    return;
  }
  api_.store(api);
  api_created_.store(true);
  api->RegisterSpi(this);
  api->SubscribePrivateTopic(TERT_QUICK);
  api->SubscribePublicTopic(TERT_QUICK);
  api->RegisterFront(front_address().c_str());
  api->Init();
}

void OvraLtsstk::ReleaseApi() {
  CSecurityFtdcTraderApi* api = api_.exchange(nullptr);
  if (api != nullptr) {
    api->RegisterSpi(nullptr);
    api->Release();  // joins the API thread: no callback runs after this
  }
  api_created_.store(false);
}

void OvraLtsstk::ClearLinkFlags() {
  connected_.store(false);
  logged_in_.store(false);
}

std::string OvraLtsstk::front_address() const {
  std::lock_guard<std::mutex> lock(credentials_mutex_);
  return front_address_;
}

std::string OvraLtsstk::broker_id() const {
  std::lock_guard<std::mutex> lock(credentials_mutex_);
  return broker_id_;
}

std::string OvraLtsstk::user_id() const {
  std::lock_guard<std::mutex> lock(credentials_mutex_);
  return user_id_;
}

bool OvraLtsstk::order_query_made() const {
  std::lock_guard<std::mutex> lock(unfinished_mutex_);
  return order_query_made_;
}

void OvraLtsstk::SetUnfinishedOrder(const std::string& order_key,
                                    const UnfinishedOrder& entry) {
  std::lock_guard<std::mutex> lock(unfinished_mutex_);
  unfinished_[order_key] = entry;
}

std::optional<UnfinishedOrder> OvraLtsstk::FindUnfinishedOrder(
    const std::string& order_key) const {
  std::lock_guard<std::mutex> lock(unfinished_mutex_);
  auto it = unfinished_.find(order_key);
  if (it == unfinished_.end()) return std::nullopt;
  return it->second;
}

std::size_t OvraLtsstk::UnfinishedOrderCount() const {
  std::lock_guard<std::mutex> lock(unfinished_mutex_);
  return unfinished_.size();
}

void OvraLtsstk::QueryOrdersOnce() {
  {
    std::lock_guard<std::mutex> lock(unfinished_mutex_);
    if (!logged_in_.load() || order_query_made_ || unfinished_.empty()) return;
    order_query_made_ = true;
  }
  CSecurityFtdcQryOrderField query;
  std::memset(&query, 0, sizeof(query));
  CopyText(query.broker_id, broker_id());
  CopyText(query.investor_id, user_id());
  CSecurityFtdcTraderApi* api = api_.load();
  if (api != nullptr) api->ReqQryOrder(&query, NextRequestId());
}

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
  std::memset(&login, 0, sizeof(login));
  {
    std::lock_guard<std::mutex> lock(credentials_mutex_);
    CopyText(login.broker_id, broker_id_);
    CopyText(login.user_id, user_id_);
    CopyText(login.password, password_);
  }
  CSecurityFtdcTraderApi* api = api_.load();
  if (api != nullptr) api->ReqUserLogin(&login, NextRequestId());
  std::memset(login.password, 0, sizeof(login.password));
}

void OvraLtsstk::OnFrontConnected() {
  RunGuarded("OnFrontConnected", [&] {
    LOG(INFO) << "OnFrontConnected";
    connected_.store(true);
    SendAccountStatus(message::BrokerAccount::AS_CONNECTED);
    SendLoginRequest();
  });
}

void OvraLtsstk::OnFrontDisconnected(int /*reason*/) {
  RunGuarded("OnFrontDisconnected", [&] {
    LOG(ERROR) << "OnFrontDisconnected";
    connected_.store(false);
    logged_in_.store(false);
    // Answers cut off by the disconnection must not be added into the next ones.
    ClearGatherings();
    SendAccountStatus(message::BrokerAccount::AS_DISCONNECTED);
  });
}

void OvraLtsstk::OnRspUserLogin(CSecurityFtdcRspUserLoginField* login,
                                CSecurityFtdcRspInfoField* info, int /*request_id*/,
                                bool is_last) {
  RunGuarded("OnRspUserLogin", [&] {
    if (is_last && AnswerSucceeded(info)) {
      if (login == nullptr) {
        LOG(ERROR) << "OnRspUserLogin: successful login answer without login record";
        logged_in_.store(false);
        const std::string message = "OVRA:login answer without login record";
        SendAccountStatus(message::BrokerAccount::AS_ERROR, nullptr, &message);
        return;
      }
      LOG(INFO) << "OnRspUserLogin: Login successful!";
      front_id_.store(login->front_id);
      session_id_.store(login->session_id);
      int32_t max_ref = ToInt32Clamped(ReadText(login->max_order_ref));
      if (max_ref < std::numeric_limits<int32_t>::max()) ++max_ref;
      order_ref_.store(max_ref);
      logged_in_.store(true);
      SendAccountStatus(message::BrokerAccount::AS_LOGGEDIN);
      QueryOrdersOnce();
      return;
    }
    if (info != nullptr)
      LOG(INFO) << "OnRspUserLogin: Login Fail!" << GbkToUtf8(ReadText(info->error_msg));
    else
      LOG(INFO) << "OnRspUserLogin: Login Fail!";
    logged_in_.store(false);
    if (info != nullptr) {
      const std::string code = std::to_string(info->error_id);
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
      logged_in_.store(false);
      SendAccountStatus(message::BrokerAccount::AS_CONNECTED);
    }
  });
}

void ConnectLts(const char* uri, const char* broker_id, const char* user_id,
                const char* password) {
  if (g_ltsstk != nullptr) g_ltsstk->Connect(uri, broker_id, user_id, password);
}

void RegisterOrderKey(const char* order_key, const char* cl_ord_id) {
  if (g_ltsstk == nullptr || order_key == nullptr) return;
  g_ltsstk->registry().RegisterOrderKey(order_key, cl_ord_id != nullptr ? cl_ord_id : "");
}
