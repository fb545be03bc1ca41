#include "server/TrigZipWorker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/BuiltFile.h"
#include "server/HubGlobalsGuard.h"
#include "support/ConsoleCapture.h"
#include "support/HoldingClock.h"
#include "support/TempDir.h"

namespace {

// A builder held at the first zip pause of its first job, so that what is
// given meanwhile waits in its queue.
class TrigZipWorkerTest : public ::testing::Test {
 protected:
  std::unique_ptr<WaveZipJob> waveJob(const std::string& name) {
    dir.write("in/" + name + ".ms", "a minute");
    auto job = std::make_unique<WaveZipJob>();
    job->files.push_back(dir.file("in/" + name + ".ms"));
    dir.write("download/.keep", "");
    job->result = std::make_shared<BuiltFile>(dir.file("download/" + name + ".zip"));
    return job;
  }
  // A trigger job that builds nothing (no template is enabled).
  static std::unique_ptr<TrigZipJob> triggerJob() {
    auto job = std::make_unique<TrigZipJob>();
    job->recorderId = "STA.01000001";
    return job;
  }

  TempDir dir;
  HubGlobalsGuard globals{dir.path()};
  QuietConsole quiet;
  HoldingClock clock{HoldingClock::kAnySleep};
  TrigZipWorker builder;  // joined before the clock goes
};

// Wave zips that wait are no trigger zips: four triggers still wait
// behind them, and only a fifth is refused.
TEST_F(TrigZipWorkerTest, WaitingWaveZipsLeaveRoomForFourTriggerZips) {
  clock.arm();
  ASSERT_TRUE(builder.submitWave(waveJob("building")));
  ASSERT_TRUE(clock.waitHeld(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(builder.submitWave(waveJob("waiting" + std::to_string(i))));
  for (std::size_t i = 0; i < TrigZipWorker::kMaxWaitingTriggers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TrigZipWorker::Submitted::kQueued, builder.submit(triggerJob()));
  }
  EXPECT_EQ(TrigZipWorker::Submitted::kQueueFull, builder.submit(triggerJob()));
  EXPECT_EQ(7u, builder.queued());
  clock.release();
  builder.join();
  EXPECT_EQ(0u, builder.queued());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(dir.exists("download/waiting" + std::to_string(i) + ".zip")) << i;
}

}  // namespace
