// Error ids the broker front puts in CSecurityFtdcRspInfoField::error_id: the ones the
// gateway maps to the platform's reject reasons (order_codes.h) and the front simulator
// answers with. The front may send ids not named here; 0 means success.
//
// Threads: constants only.
#pragma once

enum FrontError : int {
  kErrNone = 0,
  kErrInvalidLogin = 3,     // unknown broker, user or wrong password
  kErrLoginRefused = 4,     // the front refuses logins (fault injection)
  kErrNotLoggedIn = 5,      // request before a successful login
  kErrBadField = 13,        // direction or another field out of its range
  kErrDuplicateOrder = 14,  // order reference used already in this session
  kErrBadVolume = 15,       // volume <= 0, or a buy not in lots of 100
  kErrUnknownInstrument = 16,
  kErrBadPrice = 22,      // price outside the limits, or an unknown price type
  kErrUnknownOrder = 25,  // cancel of an order the front does not know
  kErrOrderFinal = 26,    // cancel of an order all traded or canceled
  kErrNoPosition = 30,    // not enough position to sell
  kErrNoCash = 31,        // not enough cash to buy
  kErrQueryFailed = 90,   // the front fails order or trade queries (fault injection)
};
