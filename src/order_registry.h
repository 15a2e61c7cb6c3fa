// The order-key registry: order key ("front:session:reference") to the platform's
// cl_ord_id, the exchange's order number (with its exchange) to order key, and every
// cl_ord_id this process has been asked to place or was told of as unfinished, with its
// order key. Entries are added or overwritten and live as long as the gateway process:
// a replaced session hands its registry to the next one (TakeFrom). The only removal is
// UndoReservation, which takes back a key reserved for an order-insert request the
// trader API refused (the cl_ord_id stays known).
//
// Threads: every member may be called from any thread. Each call holds the registry's
// one lock for its whole duration and takes no other lock while holding it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "order_id_table.h"
#include "text_map.h"
#include "thread_annotations.h"

class OrderRegistry {
 public:
  // Maps order_key to cl_ord_id (overwriting) and remembers cl_ord_id with the key; an
  // empty order key changes nothing.
  void RegisterOrderKey(std::string_view order_key, std::string_view cl_ord_id) EXCLUDES(mutex_);

  // Maps the exchange's order number of an exchange to order_key (overwriting); an empty
  // exchange order id changes nothing. Two exchanges number their orders independently,
  // so the exchange is part of the key.
  void RegisterExchangeOrderId(std::string_view exchange_id, std::string_view exchange_order_id,
                               std::string_view order_key) EXCLUDES(mutex_);

  // Registers order_key with cl_ord_id before the order-insert request is made, so that
  // a return arriving before the request call comes back finds the order. Gives the
  // previous mapping of the key, if there was one, for UndoReservation.
  std::optional<std::string> ReserveOrderKey(std::string_view order_key, std::string_view cl_ord_id)
      EXCLUDES(mutex_);

  // Takes back a reservation: restores the previous mapping, or erases the key.
  void UndoReservation(std::string_view order_key, const std::optional<std::string>& previous)
      EXCLUDES(mutex_);

  // Remembers a non-empty cl_ord_id that was asked to be placed. False when it was
  // known already (placed before in this process, or listed unfinished by the platform).
  bool RememberClOrdId(std::string_view cl_ord_id) EXCLUDES(mutex_);

  // Copies of the mapped values; the empty text when the key is unknown.
  std::string FindClOrdId(std::string_view order_key) const EXCLUDES(mutex_);
  std::string FindOrderKey(std::string_view exchange_id, std::string_view exchange_order_id) const
      EXCLUDES(mutex_);
  // The trade return's two lookups under one lock, into the caller's strings, whose storage
  // is reused (no allocation on the return path): the order key of the exchange's order
  // number, then that key's cl_ord_id. False, with both empty, when no key (or an empty
  // one) is mapped; cl_ord_id is empty too when the key has none.
  bool CopyOrderKeyAndClOrdId(std::string_view exchange_id, std::string_view exchange_order_id,
                              std::string& order_key, std::string& cl_ord_id) const
      EXCLUDES(mutex_);
  // What CopyClOrdIdAndRegisterExchangeOrderId found.
  enum class ReturnMatch {
    kNotOurs,              // the key has no cl_ord_id: nothing changed
    kOrder,                // an order of ours, its exchange order id new to it (or empty)
    kKnownExchangeOrderId  // an order of ours, its exchange order id mapped to it already
  };
  // The order return's two steps under one lock, their table lookups waiting for memory
  // together: order_key's cl_ord_id copied into the caller's string (storage reused) and,
  // when there is one and exchange_order_id is not empty, RegisterExchangeOrderId(
  // exchange_id, exchange_order_id, order_key). With kNotOurs cl_ord_id is empty.
  ReturnMatch CopyClOrdIdAndRegisterExchangeOrderId(std::string_view order_key,
                                                    std::string_view exchange_id,
                                                    std::string_view exchange_order_id,
                                                    std::string& cl_ord_id) EXCLUDES(mutex_);
  // The order key registered last with cl_ord_id; empty when none.
  std::string FindOrderKeyOfClOrdId(std::string_view cl_ord_id) const EXCLUDES(mutex_);

  // Heap bytes of the tables, for the memory figures.
  std::size_t heap_bytes() const EXCLUDES(mutex_);

  // Moves every entry of `previous` into this registry (which must be empty).
  void TakeFrom(OrderRegistry& previous) EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  // State below is protected by mutex_.
  // Flat hash tables over packed texts (order_id_table.h, text_map.h): lookups stay near
  // constant time and an entry costs little more than its texts with a million orders
  // registered.
  // Order key <-> cl_ord_id, both directions over one stored pair per order (a cl_ord_id
  // without a key: known, placed or listed unfinished, but with no key of its own).
  OrderIdTable ids_ GUARDED_BY(mutex_);
  // "exchange:order id" -> order key.
  TextMap order_keys_ GUARDED_BY(mutex_);
};
