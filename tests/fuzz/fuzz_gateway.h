// Shared set-up of the fuzz targets that drive the gateway's real handlers and broker
// session with the test doubles of tests/gateway/doubles/ standing in for the platform
// library and the trader API (so no input can make a network connection).
//
// FuzzGatewayInit runs once per process: it silences logging (no file, no standard
// output), fixes the adapter list, makes a private temporary folder under $TEMP (else
// $TMPDIR, else /tmp), points TEMP and g_flow_dir into it (under a plain file, so no flow
// folder is ever made) and removes it at exit. Nothing is written anywhere else.
// Single-threaded use only: the doubles deliver nothing on threads of their own.
#pragma once

#include <cstdint>

void FuzzGatewayInit();
// Before each input: no session, the doubles' records and the globals cleared.
void FuzzGatewayReset();
// A session created by an account login request, its front connected and logged in with
// front id 1, session id 1 and maximum order reference "0".
void FuzzGatewayLogIn();
