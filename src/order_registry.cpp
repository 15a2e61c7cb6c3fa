/*
 * Two tables share one lock: ids_ pairs order keys with cl_ord_ids in both directions, and
 * order_keys_ leads from an exchange's order number to the order key. A place request reserves its
 * key first, and UndoReservation takes it back on refusal. An order return finds its cl_ord_id and
 * records the exchange's number, through which a trade return then reaches the same order. Texts
 * leave as copies made under the lock, because the tables may change once it is released.
 */
#include "order_registry.h"

#include "gateway_metrics.h"

namespace {

// "exchange:order id", on the stack when it fits (the broker's fields always do): the
// trade and order returns build one each.
class ExchangeKey {
 public:
  // "SSE" and "12345" give 3 + 1 + 5 = 9 bytes, held in inline_; 64 bytes still fit, 65 go to
  // spilled_. No terminating zero is written: the length in text_ ends the key.
  ExchangeKey(std::string_view exchange_id, std::string_view exchange_order_id) {
    const std::size_t size = exchange_id.size() + 1 + exchange_order_id.size();
    char* out = inline_;
    if (size > sizeof(inline_)) {
      spilled_.resize(size);
      out = spilled_.data();
    }
    exchange_id.copy(out, exchange_id.size());
    out[exchange_id.size()] = ':';
    exchange_order_id.copy(out + exchange_id.size() + 1, exchange_order_id.size());
    text_ = std::string_view(out, size);
  }
  // text_ points into the object's own buffer, so a copied one would still view the source's
  // bytes.
  ExchangeKey(const ExchangeKey&) = delete;
  ExchangeKey& operator=(const ExchangeKey&) = delete;

  std::string_view text() const { return text_; }

 private:
  char inline_[64];
  std::string spilled_;
  std::string_view text_;
};

}  // namespace

void OrderRegistry::RegisterOrderKey(std::string_view order_key, std::string_view cl_ord_id) {
  MutexLock lock(mutex_);
  if (order_key.empty()) return;
  ids_.Link(order_key, cl_ord_id);
  Metrics().registered_orders.Set(static_cast<std::int64_t>(ids_.order_keys()));
}

void OrderRegistry::RegisterExchangeOrderId(std::string_view exchange_id,
                                            std::string_view exchange_order_id,
                                            std::string_view order_key) {
  if (exchange_order_id.empty()) return;
  const ExchangeKey key(exchange_id, exchange_order_id);
  MutexLock lock(mutex_);
  order_keys_.Set(key.text(), order_key);
}

std::optional<std::string> OrderRegistry::ReserveOrderKey(std::string_view order_key,
                                                          std::string_view cl_ord_id) {
  MutexLock lock(mutex_);
  // Looks like a key that had no mapping; UndoReservation ignores an empty key too, so the two
  // calls still pair up.
  if (order_key.empty()) return std::nullopt;
  std::optional<std::string> previous = ids_.Link(order_key, cl_ord_id);
  Metrics().registered_orders.Set(static_cast<std::int64_t>(ids_.order_keys()));
  return previous;
}

// Example: "1:7:12" belongs to A and is reserved for B, which returned A as `previous`. Undoing it
// leaves B without a key and points "1:7:12" at A again; without a `previous` the key is erased.
void OrderRegistry::UndoReservation(std::string_view order_key,
                                    const std::optional<std::string>& previous) {
  MutexLock lock(mutex_);
  if (order_key.empty()) return;
  if (const auto cl_ord_id = ids_.FindClOrdId(order_key)) {
    // The refused order's cl_ord_id stays known, without a key.
    const std::string refused(*cl_ord_id);
    // The cl_ord_id may have been linked to another key since; that newer link must survive, so
    // only a link to this key is blanked.
    if (ids_.FindOrderKey(refused) == std::optional<std::string_view>(order_key))
      ids_.SetOrderKey(refused, std::string_view());
  }
  if (previous)
    ids_.SetClOrdId(order_key, *previous);
  else
    ids_.EraseOrderKey(order_key);
  Metrics().registered_orders.Set(static_cast<std::int64_t>(ids_.order_keys()));
}

bool OrderRegistry::RememberClOrdId(std::string_view cl_ord_id) {
  MutexLock lock(mutex_);
  // An empty id is not stored and counts as new, so it is never taken for a duplicate.
  if (cl_ord_id.empty()) return true;
  return ids_.AddClOrdId(cl_ord_id);
}

std::string OrderRegistry::FindClOrdId(std::string_view order_key) const {
  MutexLock lock(mutex_);
  return std::string(ids_.FindClOrdId(order_key).value_or(std::string_view()));
}

std::string OrderRegistry::FindOrderKey(std::string_view exchange_id,
                                        std::string_view exchange_order_id) const {
  const ExchangeKey key(exchange_id, exchange_order_id);
  MutexLock lock(mutex_);
  return std::string(order_keys_.Find(key.text()).value_or(std::string_view()));
}

bool OrderRegistry::CopyOrderKeyAndClOrdId(std::string_view exchange_id,
                                           std::string_view exchange_order_id,
                                           std::string& order_key, std::string& cl_ord_id) const {
  const ExchangeKey key(exchange_id, exchange_order_id);
  MutexLock lock(mutex_);
  order_key.assign(order_keys_.Find(key.text()).value_or(std::string_view()));
  cl_ord_id.clear();
  if (order_key.empty()) return false;
  cl_ord_id.assign(ids_.FindClOrdId(order_key).value_or(std::string_view()));
  return true;
}

OrderRegistry::ReturnMatch OrderRegistry::CopyClOrdIdAndRegisterExchangeOrderId(
    std::string_view order_key, std::string_view exchange_id, std::string_view exchange_order_id,
    std::string& cl_ord_id) {
  const ExchangeKey key(exchange_id, exchange_order_id);
  const bool registering = !exchange_order_id.empty();
  MutexLock lock(mutex_);
  // With a million orders each table read misses the caches: started together, the two
  // lookups wait for memory about half as long as one after the other.
  ids_.PrefetchSlotOfKey(order_key);
  if (registering) order_keys_.PrefetchSlot(key.text());
  ids_.PrefetchPairOfKey(order_key);
  if (registering) order_keys_.PrefetchEntry(key.text());
  cl_ord_id.assign(ids_.FindClOrdId(order_key).value_or(std::string_view()));
  // Leaving before Set keeps the numbers of orders that are not ours out of order_keys_.
  if (cl_ord_id.empty()) return ReturnMatch::kNotOurs;
  if (registering && order_keys_.Set(key.text(), order_key) == TextMap::Setting::kHeldAlready)
    return ReturnMatch::kKnownExchangeOrderId;  // a later return of the order
  return ReturnMatch::kOrder;
}

std::string OrderRegistry::FindOrderKeyOfClOrdId(std::string_view cl_ord_id) const {
  MutexLock lock(mutex_);
  return std::string(ids_.FindOrderKey(cl_ord_id).value_or(std::string_view()));
}

std::size_t OrderRegistry::heap_bytes() const {
  MutexLock lock(mutex_);
  return ids_.heap_bytes() + order_keys_.heap_bytes();
}

void OrderRegistry::TakeFrom(OrderRegistry& previous) {
  if (&previous == this) return;
  // Both locks are held across both moves, so no caller finds one table moved and the other not
  // yet.
  MutexPairLock lock(mutex_, previous.mutex_);
  ids_ = std::move(previous.ids_);
  order_keys_ = std::move(previous.order_keys_);
  Metrics().registered_orders.Set(static_cast<std::int64_t>(ids_.order_keys()));
}
