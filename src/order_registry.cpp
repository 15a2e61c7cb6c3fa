#include "order_registry.h"

#include "gateway_metrics.h"

namespace {

std::string ExchangeKey(const std::string& exchange_id, const std::string& exchange_order_id) {
  std::string key;
  key.reserve(exchange_id.size() + 1 + exchange_order_id.size());
  key += exchange_id;
  key += ':';
  key += exchange_order_id;
  return key;
}

}  // namespace

void OrderRegistry::RegisterOrderKey(const std::string& order_key, const std::string& cl_ord_id) {
  MutexLock lock(mutex_);
  if (order_key.empty()) return;
  cl_ord_ids_[order_key] = cl_ord_id;
  if (!cl_ord_id.empty()) keys_of_cl_ord_ids_[cl_ord_id] = order_key;
  Metrics().registered_orders.Set(static_cast<std::int64_t>(cl_ord_ids_.size()));
}

void OrderRegistry::RegisterExchangeOrderId(const std::string& exchange_id,
                                            const std::string& exchange_order_id,
                                            const std::string& order_key) {
  MutexLock lock(mutex_);
  if (!exchange_order_id.empty())
    order_keys_[ExchangeKey(exchange_id, exchange_order_id)] = order_key;
}

std::optional<std::string> OrderRegistry::ReserveOrderKey(const std::string& order_key,
                                                          const std::string& cl_ord_id) {
  MutexLock lock(mutex_);
  std::optional<std::string> previous;
  if (order_key.empty()) return previous;
  if (!cl_ord_id.empty()) keys_of_cl_ord_ids_[cl_ord_id] = order_key;
  auto [it, added] = cl_ord_ids_.try_emplace(order_key, cl_ord_id);
  if (!added) {
    previous = std::move(it->second);
    it->second = cl_ord_id;
  }
  Metrics().registered_orders.Set(static_cast<std::int64_t>(cl_ord_ids_.size()));
  return previous;
}

void OrderRegistry::UndoReservation(const std::string& order_key,
                                    const std::optional<std::string>& previous) {
  MutexLock lock(mutex_);
  if (order_key.empty()) return;
  auto it = cl_ord_ids_.find(order_key);
  if (it != cl_ord_ids_.end()) {
    // The refused order's cl_ord_id stays known, without a key.
    auto known = keys_of_cl_ord_ids_.find(it->second);
    if (known != keys_of_cl_ord_ids_.end() && known->second == order_key) known->second.clear();
  }
  if (previous)
    cl_ord_ids_[order_key] = *previous;
  else
    cl_ord_ids_.erase(order_key);
  Metrics().registered_orders.Set(static_cast<std::int64_t>(cl_ord_ids_.size()));
}

bool OrderRegistry::RememberClOrdId(const std::string& cl_ord_id) {
  MutexLock lock(mutex_);
  if (cl_ord_id.empty()) return true;
  return keys_of_cl_ord_ids_.try_emplace(cl_ord_id).second;
}

std::string OrderRegistry::FindClOrdId(const std::string& order_key) const {
  MutexLock lock(mutex_);
  auto it = cl_ord_ids_.find(order_key);
  return it == cl_ord_ids_.end() ? std::string() : it->second;
}

std::string OrderRegistry::FindOrderKey(const std::string& exchange_id,
                                        const std::string& exchange_order_id) const {
  const std::string key = ExchangeKey(exchange_id, exchange_order_id);
  MutexLock lock(mutex_);
  auto it = order_keys_.find(key);
  return it == order_keys_.end() ? std::string() : it->second;
}

std::string OrderRegistry::FindOrderKeyOfClOrdId(const std::string& cl_ord_id) const {
  MutexLock lock(mutex_);
  auto it = keys_of_cl_ord_ids_.find(cl_ord_id);
  return it == keys_of_cl_ord_ids_.end() ? std::string() : it->second;
}

void OrderRegistry::TakeFrom(OrderRegistry& previous) {
  if (&previous == this) return;
  MutexPairLock lock(mutex_, previous.mutex_);
  cl_ord_ids_ = std::move(previous.cl_ord_ids_);
  order_keys_ = std::move(previous.order_keys_);
  keys_of_cl_ord_ids_ = std::move(previous.keys_of_cl_ord_ids_);
  previous.cl_ord_ids_.clear();
  previous.order_keys_.clear();
  previous.keys_of_cl_ord_ids_.clear();
  Metrics().registered_orders.Set(static_cast<std::int64_t>(cl_ord_ids_.size()));
}
