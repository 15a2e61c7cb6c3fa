#include <easylogging++.h>

#include <boost/filesystem.hpp>

#include "callback_guard.h"
#include "globals.h"
#include "handlers.h"
#include "ovra.h"
#include "ovraltsstk.h"
#include "unique_id.h"

namespace {

// Releases the broker link of a connected and logged-in session; otherwise nothing.
void ReleaseLoggedInLink() {
  if (g_ltsstk == nullptr) return;
  if (!g_ltsstk->connected() || !g_ltsstk->logged_in()) return;
  if (g_ltsstk->api_created()) g_ltsstk->ReleaseApi();
  g_ltsstk->ClearLinkFlags();
}

}  // namespace

void on_login_req_cb(message::BrokerAccount& account) {
  RunGuarded("on_login_req_cb", [&] {
    if (!account.has_broker_username() || account.broker_username().empty()) return;
    if (!account.has_broker_password() || account.broker_password().empty()) return;
    CreateNewSession();
    ovra_send_query_unfinished_orders_req();
    ConnectLts(account.broker_uri().c_str(), account.broker_id().c_str(),
               account.broker_username().c_str(), account.broker_password().c_str());
  });
}

void CreateNewSession() {
  if (g_ltsstk != nullptr) {
    LOG(INFO) << "clean lts";
    delete g_ltsstk;  // releases its trader API first
    g_ltsstk = nullptr;
  }
  const std::string flow_path = g_flow_dir + MakeUniqueId() + "/";
  boost::system::error_code ignored;
  boost::filesystem::create_directories(flow_path, ignored);
  g_ltsstk = new OvraLtsstk(flow_path.c_str());
}

void _exit_() {
  LOG(INFO) << "exit app";
  ReleaseLoggedInLink();
  ovra_cleanup();
}

void on_logout_req_cb() {
  RunGuarded("on_logout_req_cb", [&] {
    LOG(INFO) << "on_logout_req_cb";
    ReleaseLoggedInLink();
    ovra_cleanup();
  });
}

void ShutdownBrokerLink() {
  RunGuarded("ShutdownBrokerLink", [&] {
    if (g_ltsstk != nullptr) g_ltsstk->ReleaseApi();
  });
}
