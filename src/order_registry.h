// The session's order-key registry: order key ("front:session:reference") to the
// platform's cl_ord_id, and the exchange's order number to order key. Entries are added
// or overwritten and live as long as the session; the only removal is UndoReservation,
// which takes back a key reserved for an order-insert request the trader API refused.
//
// Threads: every member may be called from any thread. Each call holds the registry's
// one lock for its whole duration and takes no other lock while holding it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class OrderRegistry {
 public:
  // Maps order_key to cl_ord_id (overwriting); an empty order key changes nothing.
  void RegisterOrderKey(const std::string& order_key, const std::string& cl_ord_id);

  // Maps exchange_order_id to order_key (overwriting); an empty exchange order id
  // changes nothing.
  void RegisterExchangeOrderId(const std::string& exchange_order_id,
                               const std::string& order_key);

  // Registers order_key with cl_ord_id before the order-insert request is made, so that
  // a return arriving before the request call comes back finds the order. Gives the
  // previous mapping of the key, if there was one, for UndoReservation.
  std::optional<std::string> ReserveOrderKey(const std::string& order_key,
                                             const std::string& cl_ord_id);

  // Takes back a reservation: restores the previous mapping, or erases the key.
  void UndoReservation(const std::string& order_key,
                       const std::optional<std::string>& previous);

  // Copies of the mapped values; the empty text when the key is unknown.
  std::string FindClOrdId(const std::string& order_key) const;
  std::string FindOrderKey(const std::string& exchange_order_id) const;

 private:
  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  // Hash tables: lookups stay near constant time with a million orders registered.
  std::unordered_map<std::string, std::string> cl_ord_ids_;  // order key -> cl_ord_id
  std::unordered_map<std::string, std::string> order_keys_;  // exchange order id -> order key
};
