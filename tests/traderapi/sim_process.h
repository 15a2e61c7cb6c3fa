// SimProcess: runs lts-front-sim as a child process for a test. Reads its first line for
// the port, sends control commands on its standard input and waits for their answers.
// Kills and reaps the child in the destructor. One test thread uses it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string address(const std::string& query = "") const;
  // Sends one command; returns its answer line ("ok ..." or "error ..."), "" on timeout.
  std::string Command(const std::string& line);

 private:
  std::string ReadLine(int timeout_ms);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string buffered_;
};
