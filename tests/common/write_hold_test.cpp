/*
 * Checks that writers joined to a WriteHold are called when the thread's outermost hold ends,
 * using a writer that appends its name to a log. Join's result tells the caller whether the hold
 * took the writer; on false the caller has to write itself. Where the log is compared, the hold
 * sits in an inner block so that its destructor has already run.
 */
#include "write_hold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ovra {
namespace {

// Records its calls into a shared log.
class LogWriter final : public HeldWriter {
 public:
  // The log is borrowed and must outlive the writer, so each test declares it first.
  LogWriter(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void WriteHeld() noexcept override { log_->push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(WriteHoldTest, OutermostEndCallsEachJoinedWriterOnceInJoinOrder) {
  std::vector<std::string> log;
  auto a = std::make_shared<LogWriter>("a", &log);
  auto b = std::make_shared<LogWriter>("b", &log);
  EXPECT_FALSE(WriteHold::active());
  EXPECT_FALSE(WriteHold::Join(a.get(), a)) << "outside a hold the caller writes";
  {
    WriteHold outer;
    EXPECT_TRUE(WriteHold::Join(b.get(), b));
    {
      WriteHold inner;
      EXPECT_TRUE(WriteHold::Join(a.get(), a));
      // b joined in the outer hold already, so this succeeds without a second entry: joins b, a, b
      // log b, a.
      EXPECT_TRUE(WriteHold::Join(b.get(), b));
    }
    EXPECT_TRUE(log.empty()) << "an inner hold's end writes nothing";
    EXPECT_TRUE(WriteHold::active());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(WriteHold::active());
  {
    WriteHold again;  // the next hold starts empty
  }
  EXPECT_EQ(log.size(), 2u);
}

TEST(WriteHoldTest, WriterGoneBeforeTheEndIsSkippedAndAnUnownedOneIsNotHeld) {
  std::vector<std::string> log;
  auto gone = std::make_shared<LogWriter>("gone", &log);
  auto kept = std::make_shared<LogWriter>("kept", &log);
  LogWriter unowned("unowned", &log);
  {
    WriteHold hold;
    EXPECT_TRUE(WriteHold::Join(gone.get(), gone));
    EXPECT_TRUE(WriteHold::Join(kept.get(), kept));
    // An empty owner gives the hold no way to tell whether the writer still exists, so Join
    // refuses.
    EXPECT_FALSE(WriteHold::Join(&unowned, std::weak_ptr<const void>()));
    // Destroyed by another thread while the hold lasts.
    std::thread([&gone] { gone.reset(); }).join();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
}

TEST(WriteHoldTest, AHoldBelongsToItsThread) {
  std::vector<std::string> log;
  auto w = std::make_shared<LogWriter>("w", &log);
  WriteHold hold;
  // Both start true, so the false values expected below can only come from the other thread.
  bool other_active = true, other_joined = true;
  std::thread([&] {
    other_active = WriteHold::active();
    other_joined = WriteHold::Join(w.get(), w);
  }).join();
  EXPECT_FALSE(other_active);
  EXPECT_FALSE(other_joined);
}

}  // namespace
}  // namespace ovra
