#include "order_registry.h"

void OrderRegistry::RegisterOrderKey(const std::string& order_key,
                                     const std::string& cl_ord_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!order_key.empty()) cl_ord_ids_[order_key] = cl_ord_id;
}

void OrderRegistry::RegisterExchangeOrderId(const std::string& exchange_order_id,
                                            const std::string& order_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exchange_order_id.empty()) order_keys_[exchange_order_id] = order_key;
}

std::optional<std::string> OrderRegistry::ReserveOrderKey(const std::string& order_key,
                                                          const std::string& cl_ord_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::string> previous;
  if (order_key.empty()) return previous;
  auto [it, added] = cl_ord_ids_.try_emplace(order_key, cl_ord_id);
  if (!added) {
    previous = std::move(it->second);
    it->second = cl_ord_id;
  }
  return previous;
}

void OrderRegistry::UndoReservation(const std::string& order_key,
                                    const std::optional<std::string>& previous) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (order_key.empty()) return;
  if (previous)
    cl_ord_ids_[order_key] = *previous;
  else
    cl_ord_ids_.erase(order_key);
}

std::string OrderRegistry::FindClOrdId(const std::string& order_key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cl_ord_ids_.find(order_key);
  return it == cl_ord_ids_.end() ? std::string() : it->second;
}

std::string OrderRegistry::FindOrderKey(const std::string& exchange_order_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = order_keys_.find(exchange_order_id);
  return it == order_keys_.end() ? std::string() : it->second;
}
