/*
 * Keeps three maps under one mutex, so that an order can be found from its order key, its exchange
 * number or its cl_ord_id. An insert request first reserves its key, and a refusal hands the value
 * returned by the reservation back to UndoReservation. Changes to the order key map also refresh
 * the registered-orders metric.
 */
#include "order_registry.h"

#include "gateway_metrics.h"

namespace {

// The separator keeps pairs apart that would otherwise join to the same text: "A1" with "2" gives
// "A1:2", while "A" with "12" gives "A:12". Both parts are used exactly as given.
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
  cl_ord_ids_.Set(order_key, cl_ord_id);
  // An empty cl_ord_id is still stored under the order key, but gets no reverse entry, so orders
  // without an id don't overwrite each other's.
  if (!cl_ord_id.empty()) keys_of_cl_ord_ids_.Set(cl_ord_id, order_key);
  Metrics().registered_orders.Set(static_cast<std::int64_t>(cl_ord_ids_.size()));
}

void OrderRegistry::RegisterExchangeOrderId(const std::string& exchange_id,
                                            const std::string& exchange_order_id,
                                            const std::string& order_key) {
  if (exchange_order_id.empty()) return;
  const std::string key = ExchangeKey(exchange_id, exchange_order_id);
  MutexLock lock(mutex_);
  order_keys_.Set(key, order_key);
}

std::optional<std::string> OrderRegistry::ReserveOrderKey(const std::string& order_key,
                                                          const std::string& cl_ord_id) {
  MutexLock lock(mutex_);
  if (order_key.empty()) return std::nullopt;
  if (!cl_ord_id.empty()) keys_of_cl_ord_ids_.Set(cl_ord_id, order_key);
  // No value means the key was new, while an empty text means it was mapped to an empty cl_ord_id;
  // UndoReservation erases in the first case and restores in the second.
  std::optional<std::string> previous = cl_ord_ids_.Set(order_key, cl_ord_id);
  Metrics().registered_orders.Set(static_cast<std::int64_t>(cl_ord_ids_.size()));
  return previous;
}

void OrderRegistry::UndoReservation(const std::string& order_key,
                                    const std::optional<std::string>& previous) {
  MutexLock lock(mutex_);
  if (order_key.empty()) return;
  // This must come before the restore or erase below, which drops the only link from the key to
  // the refused cl_ord_id.
  if (const auto cl_ord_id = cl_ord_ids_.Find(order_key)) {
    // The refused order's cl_ord_id stays known, without a key.
    const std::string refused(*cl_ord_id);
    // Cleared only while it still points to this key: if the id was since registered under another
    // key, that newer link stays.
    if (keys_of_cl_ord_ids_.Find(refused) == std::optional<std::string_view>(order_key))
      keys_of_cl_ord_ids_.Set(refused, std::string_view());
  }
  if (previous)
    cl_ord_ids_.Set(order_key, *previous);
  else
    cl_ord_ids_.Erase(order_key);
  Metrics().registered_orders.Set(static_cast<std::int64_t>(cl_ord_ids_.size()));
}

bool OrderRegistry::RememberClOrdId(const std::string& cl_ord_id) {
  MutexLock lock(mutex_);
  // Orders without an id are never reported as already known.
  if (cl_ord_id.empty()) return true;
  return keys_of_cl_ord_ids_.Add(cl_ord_id, std::string_view());
}

std::string OrderRegistry::FindClOrdId(const std::string& order_key) const {
  MutexLock lock(mutex_);
  // The text is copied while the lock is held, because another thread could change the map behind
  // the view afterwards.
  return std::string(cl_ord_ids_.Find(order_key).value_or(std::string_view()));
}

std::string OrderRegistry::FindOrderKey(const std::string& exchange_id,
                                        const std::string& exchange_order_id) const {
  const std::string key = ExchangeKey(exchange_id, exchange_order_id);
  MutexLock lock(mutex_);
  return std::string(order_keys_.Find(key).value_or(std::string_view()));
}

std::string OrderRegistry::FindOrderKeyOfClOrdId(const std::string& cl_ord_id) const {
  MutexLock lock(mutex_);
  // An id known without a key and an unknown id both give the empty text.
  return std::string(keys_of_cl_ord_ids_.Find(cl_ord_id).value_or(std::string_view()));
}

std::size_t OrderRegistry::heap_bytes() const {
  MutexLock lock(mutex_);
  return cl_ord_ids_.heap_bytes() + order_keys_.heap_bytes() + keys_of_cl_ord_ids_.heap_bytes();
}

void OrderRegistry::TakeFrom(OrderRegistry& previous) {
  if (&previous == this) return;
  // Holding both locks keeps other threads from seeing some maps moved and others not.
  MutexPairLock lock(mutex_, previous.mutex_);
  cl_ord_ids_ = std::move(previous.cl_ord_ids_);
  order_keys_ = std::move(previous.order_keys_);
  keys_of_cl_ord_ids_ = std::move(previous.keys_of_cl_ord_ids_);
  Metrics().registered_orders.Set(static_cast<std::int64_t>(cl_ord_ids_.size()));
}
