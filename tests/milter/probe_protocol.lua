-- The milter service's protocol cases, with miltertest as the mail server, against milter_probe
-- (milter_probe.cpp says what it does). Globals from the command line: STEPS (the shared steps,
-- miltertest_steps.lua), SOCKET (the service's socket), STRIP ("1" when the probe runs with
-- --strip-infected).

local steps = dofile(STEPS)
local check, ok = steps.check, steps.ok

local send = steps.send

local function accepted(conn)
  local reply = mt.getreply(conn)
  return reply == SMFIR_ACCEPT or reply == SMFIR_CONTINUE
end

-- Flags: header changes and additions always; a new body only when stripping.
local conn = steps.open(SOCKET, "probe")
check(mt.test_action(conn, SMFIF_CHGHDRS), "SMFIF_CHGHDRS registered")
check(mt.test_action(conn, SMFIF_ADDHDRS), "SMFIF_ADDHDRS registered")
check(mt.test_action(conn, SMFIF_CHGBODY) == (STRIP == "1"), "SMFIF_CHGBODY only when stripping")

-- Several messages on one connection, each changed on its own.
for _, subject in ipairs({"one", "two"}) do
  send(conn, {{"From", "a@b"}, {"Subject", subject}}, "body\r\n", subject)
  ok(mt.eom(conn), subject .. ": eom")
  check(accepted(conn), subject .. ": accepted")
  check(mt.eom_check(conn, MT_HDRCHANGE, "Subject", "<Probe>:" .. subject), subject .. ": subject")
  check(mt.eom_check(conn, MT_HDRADD, "X-Probe", "seen"), subject .. ": field added")
  check(not mt.eom_check(conn, MT_BODYCHANGE), subject .. ": body kept")
end

-- Aborted in the middle: nothing of it reaches the next message, which has no subject.
ok(mt.mailfrom(conn, "<sender@sender.test>"), "mailfrom")
ok(mt.rcptto(conn, "<user@test.example>"), "rcptto")
ok(mt.header(conn, "Subject", "aborted"), "header")
ok(mt.abort(conn), "abort")
send(conn, {{"From", "a@b"}}, "body\r\n", "after abort")
ok(mt.eom(conn), "after abort: eom")
check(mt.eom_check(conn, MT_HDRADD, "Subject", "<Probe>:"), "after abort: subject added")
check(not mt.eom_check(conn, MT_HDRCHANGE), "after abort: no field changed")

-- A failure of ours: temporary failure with our reply, nothing changed.
send(conn, {{"Subject", "s"}}, "PROBE-FAIL\r\n", "failure")
steps.finish(conn, {tempfail = true}, "failure")
mt.disconnect(conn)
mt.echo("probe protocol cases passed")
