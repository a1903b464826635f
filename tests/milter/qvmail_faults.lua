-- qvmail milter under faults, with miltertest as the mail server: while one connection is held
-- in the middle of a message, others abort a message after its body, drop the connection in the
-- middle of a body or of the header block, and meet a scan failure of ours; then the held
-- message is finished and must come out as `qvmail scan` gives it. Globals from the command
-- line: STEPS (the shared steps, miltertest_steps.lua), SOCKET (the milter's socket), CASES (a
-- Lua file the test wrote: CASES_BY_NAME, each case {fields = {{name, value}, ...}, body,
-- subject_change, subject_add, tempfail}).

local steps = dofile(STEPS)
local ok = steps.ok
local open, envelope, finish = steps.open, steps.envelope, steps.finish
dofile(CASES)

local function head(conn, case, what)
  steps.head(conn, case.fields, what)
end

local function whole(conn, case, what)
  steps.send(conn, case.fields, case.body, what)
  finish(conn, case, what)
end

local cases = CASES_BY_NAME

-- Held in the middle of its message (header block sent, no body yet) while the others fault.
local held = open(SOCKET, "held")
envelope(held, "held")
head(held, cases.infected, "held")

-- A message aborted after its whole body; the next one on the connection has no Subject of its
-- own and must not get the aborted one's.
local aborting = open(SOCKET, "aborting")
envelope(aborting, "aborted")
head(aborting, cases.infected, "aborted")
ok(mt.bodystring(aborting, cases.infected.body), "aborted: body")
ok(mt.abort(aborting), "aborted: abort")
whole(aborting, cases.no_subject, "after the abort")
mt.disconnect(aborting)

-- Dropped without a word in the middle of the body.
local dropped = open(SOCKET, "dropped")
envelope(dropped, "dropped")
head(dropped, cases.infected, "dropped")
ok(mt.bodystring(dropped, string.sub(cases.infected.body, 1, 40)), "dropped: half a body")
mt.disconnect(dropped, false)

-- Quits in the middle of the header block.
local quitting = open(SOCKET, "quitting")
envelope(quitting, "quitting")
ok(mt.header(quitting, "Subject", "never finished"), "quitting: header")
mt.disconnect(quitting, true)

-- A scan failure of ours answers 451; the connection goes on with the next message.
local failing = open(SOCKET, "failing")
whole(failing, cases.multipart, "scan failure")
whole(failing, cases.clean, "after the failure")
mt.disconnect(failing)

-- The held message, finished after all that.
ok(mt.bodystring(held, cases.infected.body), "held: body")
finish(held, cases.infected, "held")
whole(held, cases.clean, "held, next message")
mt.disconnect(held)
mt.echo("qvmail fault cases passed")
