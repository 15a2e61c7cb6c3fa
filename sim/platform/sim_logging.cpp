#include "sim_logging.h"

#include <easylogging++.h>

#include <iostream>

namespace ovra::sim {
namespace {

class StderrDispatch : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) override {
    // Serialized by easylogging++ under ELPP_THREAD_SAFE.
    std::cerr << data->logMessage()->logger()->logBuilder()->build(
                     data->logMessage(),
                     data->dispatchAction() == el::base::DispatchAction::NormalLog)
              << std::flush;
  }
};

}  // namespace

void SetUpSimLogging() {
  el::Configurations c;
  c.setToDefault();
  c.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  c.setGlobally(el::ConfigurationType::ToFile, "false");
  c.setGlobally(el::ConfigurationType::Format, "%datetime{%Y-%M-%d %H:%m:%s.%g} %level %msg");
  el::Loggers::reconfigureLogger("default", c);
  el::Helpers::installLogDispatchCallback<StderrDispatch>("OvraSimStderr");
  // A log line must not flush standard output halfway through another thread's line.
  std::cerr.tie(nullptr);
}

}  // namespace ovra::sim
