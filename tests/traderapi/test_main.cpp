// Test entry: logging to standard output only, no log files in the build tree.
#include <easylogging++.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  el::Configurations conf;
  conf.setToDefault();
  conf.setGlobally(el::ConfigurationType::ToFile, "false");
  el::Loggers::reconfigureAllLoggers(conf);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
