// The broker's order states and error ids in the platform's terms.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstdint>

// Vendor order-status character to the platform's OrderStatus code: '0' filled (3),
// '1' partially filled (2), '2' and '4' expired (12), '3' new (1), '5' canceled (5);
// -1 for every other character (no message is sent for such a state).
int32_t ToOrderStatus(char order_status);

// Error id of a refused insert or cancel to the platform's reject reason: 16, 17 -> 6;
// 18-21 -> 103; 23, 25 -> 102; 24 -> 104; 26 -> 101; 30, 50, 51 -> 4; 31 -> 3;
// every other id -> 1.
int32_t ToRejectReason(int32_t error_id);
