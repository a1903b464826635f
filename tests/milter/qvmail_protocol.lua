-- qvmail milter's protocol cases, with miltertest as the mail server. Globals from the command
-- line: STEPS (the shared steps, miltertest_steps.lua), SOCKET (the milter's socket), CASES (a
-- Lua file the test wrote: CASES_LIST, each case {name, fields = {{name, value}, ...}, body,
-- subject_change, subject_add, tempfail}, the expected values computed with `qvmail scan`),
-- ABORT_FIRST ("1": abort a message half-way before the cases, on the same connection).

local steps = dofile(STEPS)
local ok = steps.ok
dofile(CASES)

local conn = steps.open(SOCKET, "qvmail")

if ABORT_FIRST == "1" then
  ok(mt.mailfrom(conn, "<sender@sender.test>"), "mailfrom")
  ok(mt.rcptto(conn, "<user@test.example>"), "rcptto")
  ok(mt.header(conn, "Subject", "aborted half-way"), "header")
  ok(mt.bodystring(conn, "half a body\r\n"), "body")
  ok(mt.abort(conn), "abort")
end

-- Every case on the one connection, one message after the other.
for _, case in ipairs(CASES_LIST) do
  steps.send(conn, case.fields, case.body, case.name)
  steps.finish(conn, case, case.name)
end
mt.disconnect(conn)
mt.echo("qvmail protocol cases passed")
