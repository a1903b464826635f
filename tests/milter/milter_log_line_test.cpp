// The milter's per-message log line: every field in its place, the queue id first, and what a
// field has nothing to say shown as the line's contract says.
#include "service/milter_log_line.h"

#include <gtest/gtest.h>

namespace qvmail {
namespace {

TEST(MilterLogLine, EachFieldInItsPlaceAndTheEmptyOnesAsTheContractSays) {
  MilterLogLine scanned;
  scanned.queue_id = "4F2B81C0A3";
  scanned.client_name = "mx.example.net";
  scanned.client_address = "192.0.2.7";
  scanned.sender = "<a@example.net>";
  scanned.recipients = 2;
  scanned.size = 5210;
  scanned.verdict = "infected";
  scanned.detections = {"Qvmail.Test.EICAR.UNOFFICIAL", "Qvmail.Test.ClamExe.UNOFFICIAL"};
  scanned.action = "reject";
  scanned.milliseconds = 12;

  MilterLogLine unscanned;  // no queue id, no address, nothing found, a reason, no time
  unscanned.client_name = "client.test";
  unscanned.sender = "<>";
  unscanned.recipients = 1;
  unscanned.size = 104857601;
  unscanned.verdict = "oversized";
  unscanned.reason = "more than the limit of 104857600 bytes";
  unscanned.action = "accept-unscanned";

  MilterLogLine forged = unscanned;  // envelope values that would read as fields or turn the line
  forged.queue_id = "Q1";
  forged.client_name = "evil host";
  forged.sender = "<\"x verdict=clean action=accept\"@evil>";
  forged.reason = "rule From:\xe2\x80\xae@evil";

  const struct {
    const MilterLogLine& line;
    const char* expected;
  } cases[] = {
      {scanned,
       "4F2B81C0A3: client=mx.example.net[192.0.2.7] from=<a@example.net> rcpts=2 size=5210 "
       "verdict=infected detections=Qvmail.Test.EICAR.UNOFFICIAL,Qvmail.Test.ClamExe.UNOFFICIAL "
       "action=reject time=12ms"},
      {unscanned,
       "NOQUEUE: client=client.test[unknown] from=<> rcpts=1 size=104857601 verdict=oversized "
       "detections=- reason=\"more than the limit of 104857600 bytes\" action=accept-unscanned"},
      {forged,
       "Q1: client=\"evil host[unknown]\" from=\"<\\\"x verdict=clean action=accept\\\"@evil>\" "
       "rcpts=1 size=104857601 verdict=oversized detections=- "
       "reason=\"rule From:\\xe2\\x80\\xae@evil\" action=accept-unscanned"},
      {MilterLogLine{}, "NOQUEUE: client=[unknown] from=\"\" rcpts=0 size=0 verdict=- detections=- "
                        "action=\"\""},
  };
  for (const auto& item : cases) EXPECT_EQ(FormatMilterLogLine(item.line), item.expected);
}

}  // namespace
}  // namespace qvmail
