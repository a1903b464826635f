// The service's signals, sent to this test process itself: SIGHUP is a reload, SIGUSR1 and
// SIGUSR2 change nothing, SIGTERM and SIGINT a stop, and a wake-up from another thread a stop.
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

}  // namespace
