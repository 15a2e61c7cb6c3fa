/*
 * Turns one line of text into one command result: the line is trimmed, split at white space,
 * looked up in the command table, checked for its number of words and handed to the row's handler.
 */
#include "sim_commands.h"

#include <sstream>
#include <vector>

#include "sim_command_table.h"

namespace ovra::sim {
namespace {

std::vector<std::string> Split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string TrimEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  return line;
}

// The lines of the table's help entries, each indented by two.
std::string RenderHelp() {
  std::string text = "commands (one per line; '#' starts a comment line):";
  for (const CommandRow& row : CommandTable()) {
    if (row.help == nullptr) continue;
    std::istringstream lines(row.help);
    for (std::string l; std::getline(lines, l);) text += "\n  " + l;
  }
  return text;
}

}  // namespace

const char* SimCommands::Help() {
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid.
  static const std::string help = RenderHelp();
  return help.c_str();
}

CommandResult SimCommands::Run(const std::string& raw) {
  const std::string line = TrimEnd(raw);
  const auto words = Split(line);
  if (words.empty() || words[0][0] == '#') return {true, "", false};
  const CommandRow* row = FindCommand(words[0]);
  if (row == nullptr) return Fail("unknown command " + words[0] + " (try help)");
  // The call refers to row, words and line without copying them, so a handler must not keep it
  // after returning.
  const CommandCall call{*row, words, line};
  const int argc = static_cast<int>(call.argc());
  if (argc < row->min_args || (row->max_args != kAnyArgs && argc > row->max_args))
    return Usage(call);
  CommandContext context{service_, ledger_, account_id_};
  return row->handler(context, call);
}

}  // namespace ovra::sim
