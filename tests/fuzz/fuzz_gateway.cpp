#include "fuzz_gateway.h"

#include <easylogging++.h>
#include <stdio.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <string>

#include "doubles/fake_ovra.h"
#include "doubles/fake_trader_api.h"
#include "doubles/journal.h"
#include "globals.h"
#include "handlers.h"
#include "ovraltsstk.h"
#include "td.pb.h"
#include "unique_id.h"

namespace {

std::string g_scratch;

void RemoveScratch() {
  boost::system::error_code ignored;
  if (!g_scratch.empty()) boost::filesystem::remove_all(g_scratch, ignored);
}

}  // namespace

void FuzzGatewayInit() {
  el::Configurations config;
  config.setToDefault();
  config.setGlobally(el::ConfigurationType::ToFile, "false");
  config.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  el::Loggers::reconfigureAllLoggers(config);
  // A fixed adapter list: asking the kernel for it at every session costs milliseconds.
  SetUniqueIdAdaptersForTest([] { return std::vector<NetworkAdapter>{}; });

  const char* base = getenv("TEMP");
  if (base == nullptr || *base == '\0') base = getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  std::string pattern = std::string(base) + "/ovra-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  g_scratch = pattern;
  setenv("TEMP", g_scratch.c_str(), 1);
  g_log_dir = g_scratch + "/qx/log/";
  // Each session makes its flow folder (the trader API double never uses it), and making
  // and removing folders costs milliseconds here: the flow root is placed under a plain
  // file, so the attempt fails at once and nothing is written.
  const std::string blocker = g_scratch + "/no-flow";
  if (FILE* f = fopen(blocker.c_str(), "w")) fclose(f);
  g_flow_dir = blocker + "/qx/flow/";
  atexit(RemoveScratch);
}

void FuzzGatewayReset() {
  delete g_ltsstk;  // releases its (fake) trader API first
  g_ltsstk = nullptr;
  fake_trader::Reset();
  fake_ovra::Reset();
  JournalClear();
  // FuzzGatewayInit's directories stay for every input.
  const std::string log_dir = g_log_dir, flow_dir = g_flow_dir;
  ResetGlobalsForTest();
  OrderFlow::ResetProcessWideStateForTest();
  g_log_dir = log_dir;
  g_flow_dir = flow_dir;
  g_max_reconnect = 1000000;  // link errors never end the process here
}

void FuzzGatewayLogIn() {
  message::BrokerAccount account;
  account.set_broker_uri("tcp://127.0.0.1:9");  // never connected: the trader API is a double
  account.set_broker_id("2011");
  account.set_broker_username("u01");
  account.set_broker_password("pw01");
  on_login_req_cb(account);
  if (g_ltsstk == nullptr) abort();
  g_ltsstk->OnFrontConnected();
  CSecurityFtdcRspUserLoginField login;
  std::memset(&login, 0, sizeof(login));
  login.front_id = 1;
  login.session_id = 1;
  std::strcpy(login.max_order_ref, "0");
  g_ltsstk->OnRspUserLogin(&login, nullptr, 1, true);
}
