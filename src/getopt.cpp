/*
 * Turns the command line into global settings and blanks the token out of argv. GetOpt copies the
 * values into the globals, so ScrubTokenFromArgs has to run after it; the other way round GetOpt
 * would read asterisks as the token.
 */
#include "getopt.h"

#include <easylogging++.h>

#include <boost/program_options.hpp>
#include <cstring>
#include <iostream>
#include <string>

#include "globals.h"

namespace po = boost::program_options;

bool GetOpt(int argc, char* argv[], int* exit_code) {
  // Starting from the failure status lets the missing-option branches only log and fall through to
  // the common exit.
  int code = kExitBadCommandLine;
  try {
    po::options_description desc("Generic options");
    desc.add_options()("help", "produce help message")(
        "uri", po::value<std::string>(), "quarrix service uri")("token", po::value<std::string>(),
                                                                "quarrix access token")(
        "reconnect", po::value<int32_t>(&g_max_reconnect)->default_value(1),
        "maximum reconnect times")("mkt2lmt", po::value<int32_t>(),
                                   "auto convert market order to limit order, 1 = YES, O = NO")(
        "mode", po::value<std::string>(), "ignore");

    // No positional arguments: a word that is not an option is an error.
    po::positional_options_description no_positionals;
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(desc).positional(no_positionals).run(),
              vm);
    // notify is what writes g_max_reconnect (1 when the option is absent), so it is set even when
    // help is asked for or uri is missing.
    po::notify(vm);

    if (vm.count("help")) {
      std::cout << desc << std::endl;
      code = 0;
    } else if (!vm.count("uri")) {
      LOG(ERROR) << "uri was not set." << std::endl;
    } else {
      g_uri = vm["uri"].as<std::string>();
      if (!vm.count("token")) {
        LOG(ERROR) << "token was not set." << std::endl;
      } else {
        g_token = vm["token"].as<std::string>();
        if (exit_code) *exit_code = 0;
        return true;
      }
    }
  } catch (...) {
    std::cout << "无效的参数设置" << std::endl;
    code = kExitBadCommandLine;
  }
  if (exit_code) *exit_code = code;
  return false;
}

void ScrubTokenFromArgs(int argc, char* argv[], const char* token) {
  if (token == nullptr || *token == '\0') return;
  const std::size_t token_len = std::strlen(token);
  for (int i = 1; i < argc; ++i) {
    // Asterisks replace the token in place, so an argument keeps its length: with token abc,
    // --token=abc becomes --token=***. token must point to a copy outside argv, or the memset
    // would overwrite the text being searched for.
    for (char* hit = std::strstr(argv[i], token); hit != nullptr;
         hit = std::strstr(hit + token_len, token)) {
      std::memset(hit, '*', token_len);
    }
  }
}
