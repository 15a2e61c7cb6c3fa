/*
 * Appends events to one list under a mutex; readers get a copy, and the list grows until
 * JournalClear empties it.
 */
#include "journal.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<std::string> g_entries;
}  // namespace

void JournalAdd(const std::string& event) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.push_back(event);
}

std::vector<std::string> JournalEntries() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_entries;
}

void JournalClear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.clear();
}
