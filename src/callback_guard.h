// Keeps exceptions from crossing a callback boundary: every platform handler and every
// trader API callback runs its body through RunGuarded, which logs what escaped at ERROR.
//
// Threads: any.
#pragma once

#include <easylogging++.h>

#include <exception>

template <typename Body>
void RunGuarded(const char* where, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    LOG(ERROR) << where << ": exception: " << e.what();
  } catch (...) {
    LOG(ERROR) << where << ": unknown exception";
  }
}
