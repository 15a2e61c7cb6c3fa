// GetOpt over arbitrary words: the input is split at zero bytes into the argument vector.
// GetOpt must never crash and must leave the settings consistent with its answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "getopt.h"
#include "globals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"ovraltsstk"};
  std::string current;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) words.push_back(current);

  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  g_uri.clear();
  g_token.clear();
  int exit_code = -1;
  const bool start = GetOpt(static_cast<int>(words.size()), argv.data(), &exit_code);
  // A start needs "uri" and "token", each with a value: at least three words.
  if (start && (exit_code != 0 || words.size() < 3)) std::abort();
  if (!start && exit_code != 0 && exit_code != kExitBadCommandLine) std::abort();
  if (start) ScrubTokenFromArgs(static_cast<int>(words.size()), argv.data(), g_token.c_str());
  return 0;
}
