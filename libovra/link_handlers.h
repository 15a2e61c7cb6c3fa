// The handler table of libovra: the functions registered with ovra_set_on_*_cb.
// Written by the registration functions (owner's thread, before ovra_run), read on the
// I/O thread; atomics so a late registration is still well defined.
#pragma once

#include <atomic>

#include "ovra.h"

namespace ovra {

struct LinkHandlers {
  std::atomic<ovra_account_cb> login_req{nullptr};
  std::atomic<ovra_void_cb> logout_req{nullptr};
  std::atomic<ovra_order_cb> place_order_req{nullptr};
  std::atomic<ovra_order_cb> cancel_order_req{nullptr};
  std::atomic<ovra_order_cb> query_order_req{nullptr};
  std::atomic<ovra_void_cb> query_cash_req{nullptr};
  std::atomic<ovra_position_cb> query_position_req{nullptr};
  std::atomic<ovra_void_cb> connected{nullptr};
  std::atomic<ovra_void_cb> disconnected{nullptr};
  std::atomic<ovra_error_cb> error{nullptr};
  std::atomic<ovra_unfinished_orders_cb> unfinished_orders{nullptr};

  void Clear() {
    login_req = nullptr;
    logout_req = nullptr;
    place_order_req = nullptr;
    cancel_order_req = nullptr;
    query_order_req = nullptr;
    query_cash_req = nullptr;
    query_position_req = nullptr;
    connected = nullptr;
    disconnected = nullptr;
    error = nullptr;
    unfinished_orders = nullptr;
  }
};

}  // namespace ovra
