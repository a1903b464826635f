// The service's signals, sent to this test process itself: SIGHUP is a reload, SIGUSR1 and
// SIGUSR2 change nothing, SIGTERM and SIGINT a stop, and a wake-up from another thread a stop; a
// burst of SIGHUPs is one reload, and a stop after one is neither kept behind it nor lost.
#include "service/service_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace {

using qvservice::ServiceSignal;

TEST(ServiceSignals, HupReloadsTermAndIntStopUsr1AndUsr2AreIgnored) {
  qvservice::PrepareServiceSignals();
  int number = -1;
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_EQ(qvservice::WaitForServiceSignal(number), ServiceSignal::kReload);
  EXPECT_EQ(number, SIGHUP);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_EQ(qvservice::WaitForServiceSignal(number), ServiceSignal::kReload);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(qvservice::WaitForServiceSignal(number), ServiceSignal::kStop);
  EXPECT_EQ(number, SIGTERM);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(qvservice::WaitForServiceSignal(number), ServiceSignal::kStop);
  EXPECT_EQ(number, SIGINT);
  std::thread waker([] { qvservice::WakeServiceSignalWaiter(); });
  EXPECT_EQ(qvservice::WaitForServiceSignal(number), ServiceSignal::kStop);
  EXPECT_EQ(number, 0);
  waker.join();
}

TEST(ServiceSignals, ABurstOfHupsIsOneReloadAndAStopAfterItComesFirst) {
  qvservice::PrepareServiceSignals();
  int number = -1;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_EQ(qvservice::WaitForServiceSignal(number), ServiceSignal::kReload);
  qvservice::WakeServiceSignalWaiter();
  EXPECT_EQ(qvservice::WaitForServiceSignal(number), ServiceSignal::kStop)
      << "the hundred SIGHUPs were one reload";
  // More signals than the pipe that wakes the waiter holds (64 KiB), then the stop.
  for (int i = 0; i < 70000; ++i) ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(qvservice::WaitForServiceSignal(number), ServiceSignal::kStop);
  EXPECT_EQ(number, SIGTERM);
  // The reloads asked with the stop went with it.
  qvservice::WakeServiceSignalWaiter();
  EXPECT_EQ(qvservice::WaitForServiceSignal(number), ServiceSignal::kStop);
  EXPECT_EQ(number, 0);
}

}  // namespace
