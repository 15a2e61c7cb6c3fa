// A process-wide, thread-safe list of the events both doubles saw, in order, so tests can
// check the order of calls across the platform library and the trader API.
#pragma once

#include <string>
#include <vector>

void JournalAdd(const std::string& event);
std::vector<std::string> JournalEntries();
void JournalClear();
