// Test double of the platform client library: defines every ovra_* function, records
// each message sent (by type, as a copy) and the handlers registered. Thread-safe.
#pragma once

#include <vector>

#include "ovra.h"

namespace fake_ovra {

std::vector<message::Order> Orders();
std::vector<message::ExecRpt> ExecRpts();
std::vector<message::Cash> Cashes();
std::vector<message::QueryPositionRsp> Positions();
std::vector<message::BrokerAccount> Accounts();
int UnfinishedOrderRequests();
int Cleanups();
void Reset();

}  // namespace fake_ovra
