#include <easylogging++.h>

#include <boost/filesystem.hpp>

#include "callback_guard.h"
#include "globals.h"
#include "handlers.h"
#include "ovra.h"
#include "ovraltsstk.h"
#include "request_texts.h"
#include "unique_id.h"

namespace {

// Releases the broker link of a connected and logged-in session; otherwise nothing.
void ReleaseLoggedInLink() {
  if (g_ltsstk == nullptr) return;
  if (!g_ltsstk->connected() || !g_ltsstk->logged_in()) return;
  if (g_ltsstk->api() != nullptr) g_ltsstk->ReleaseApi();
  g_ltsstk->ClearLinkFlags();
}

}  // namespace

void on_login_req_cb(message::BrokerAccount& account) {
  RunGuarded("on_login_req_cb", [&] {
    if (!account.has_broker_username() || account.broker_username().empty()) return;
    if (!account.has_broker_password() || account.broker_password().empty()) return;
    if (const std::optional<std::string> problem = CheckLoginTexts(account)) {
      // Cut to fit, it would log in as someone else: refused, the session unchanged.
      LOG(ERROR) << "on_login_req_cb: " << *problem << "; account login refused";
      message::BrokerAccount status;
      status.set_broker_id(account.broker_id().size() <= kMaxPlatformText ? account.broker_id()
                                                                          : "");
      status.mutable_status()->set_state(message::BrokerAccount::AS_ERROR);
      status.mutable_status()->set_err_msg(*problem);
      ovra_send_broker_account_status_rsp(status);
      return;
    }
    CreateNewSession();
    g_ltsstk->flow().RequestUnfinishedOrders();
    ConnectLts(account.broker_uri().c_str(), account.broker_id().c_str(),
               account.broker_username().c_str(), account.broker_password().c_str());
  });
}

void CreateNewSession() {
  OvraLtsstk* previous = g_ltsstk;
  g_ltsstk = nullptr;
  if (previous != nullptr) {
    LOG(INFO) << "clean lts";
    // Released first: its trader API sends what it still has queued (bounded in time)
    // and no callback runs on it afterwards.
    previous->flow().Stop();
    previous->ReleaseApi();
  }
  const std::string flow_path = g_flow_dir + MakeUniqueId() + "/";
  boost::system::error_code ignored;
  boost::filesystem::create_directories(flow_path, ignored);
  auto* next = new OvraLtsstk(flow_path.c_str());
  if (previous != nullptr) {
    // Orders of the replaced session stay known (their returns, fills and duplicates),
    // and those the broker never confirmed are settled by the next reconciliation.
    next->flow().InheritFrom(previous->flow());
    delete previous;
  }
  g_ltsstk = next;
  // The replaced session's flags no longer tell anything: readiness follows the new one,
  // not connected until its front answers.
  next->PublishLinkState();
}

void ReleaseBrokerLinkAndCleanupPlatform() {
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
    if (g_ltsstk == nullptr) return;
    g_ltsstk->flow().Stop();  // no retry starts a query during exit
    g_ltsstk->ReleaseApi();
  });
}
