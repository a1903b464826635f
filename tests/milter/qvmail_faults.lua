-- qvmail milter under faults, with miltertest as the mail server: while one connection is held
-- in the middle of a message, others abort a message after its body, drop the connection in the
-- middle of a body or of the header block, and meet a scan failure of ours; then the held
-- message is finished and must come out as `qvmail scan` gives it. Globals from the command
-- line: SOCKET (the milter's socket), CASES (a Lua file the test wrote: CASES_BY_NAME, each case
-- {fields = {{name, value}, ...}, body, subject_change, subject_add, tempfail}).

local function fail(what)
  mt.echo("FAILED: " .. what)
  error(what)
end

local function check(condition, what)
  if not condition then fail(what) end
end

local function ok(result, what)
  if result ~= nil then fail(what .. ": " .. result) end
end

dofile(CASES)

local function open(what)
  local conn = mt.connect(SOCKET, 40, 0.25)
  check(conn ~= nil, what .. ": connect to " .. SOCKET)
  ok(mt.negotiate(conn, nil, nil, nil), what .. ": negotiate")
  ok(mt.conninfo(conn, "localhost", "127.0.0.1"), what .. ": conninfo")
  ok(mt.helo(conn, "client.test"), what .. ": helo")
  return conn
end

local function envelope(conn, what)
  ok(mt.mailfrom(conn, "<sender@sender.test>"), what .. ": mailfrom")
  ok(mt.rcptto(conn, "<user@test.example>"), what .. ": rcptto")
  ok(mt.data(conn), what .. ": data")
end

local function head(conn, case, what)
  for _, field in ipairs(case.fields) do
    ok(mt.header(conn, field[1], field[2]), what .. ": header")
  end
  ok(mt.eoh(conn), what .. ": eoh")
end

-- Ends the message and checks the answer and the changes against the case.
local function finish(conn, case, what)
  ok(mt.eom(conn), what .. ": eom")
  local reply = mt.getreply(conn)
  if case.tempfail then
    check(reply == SMFIR_REPLYCODE, what .. ": a reply code")
    check(mt.eom_check(conn, MT_SMTPREPLY, "451", "4.3.0", "message not scanned, try again later"),
          what .. ": 451 4.3.0")
    check(not mt.eom_check(conn, MT_HDRCHANGE) and not mt.eom_check(conn, MT_HDRADD),
          what .. ": nothing changed")
    return
  end
  check(reply == SMFIR_ACCEPT or reply == SMFIR_CONTINUE, what .. ": accepted")
  if case.subject_change then
    check(mt.eom_check(conn, MT_HDRCHANGE, "Subject", case.subject_change),
          what .. ": Subject changed to the value qvmail scan gives")
  else
    check(not mt.eom_check(conn, MT_HDRCHANGE), what .. ": no field changed")
  end
  if case.subject_add then
    check(mt.eom_check(conn, MT_HDRADD, "Subject", case.subject_add),
          what .. ": Subject added with the value qvmail scan gives")
  else
    check(not mt.eom_check(conn, MT_HDRADD), what .. ": no field added")
  end
  check(not mt.eom_check(conn, MT_BODYCHANGE), what .. ": body kept")
end

local function whole(conn, case, what)
  envelope(conn, what)
  head(conn, case, what)
  ok(mt.bodystring(conn, case.body), what .. ": body")
  finish(conn, case, what)
end

local cases = CASES_BY_NAME

-- Held in the middle of its message (header block sent, no body yet) while the others fault.
local held = open("held")
envelope(held, "held")
head(held, cases.infected, "held")

-- A message aborted after its whole body; the next one on the connection has no Subject of its
-- own and must not get the aborted one's.
local aborting = open("aborting")
envelope(aborting, "aborted")
head(aborting, cases.infected, "aborted")
ok(mt.bodystring(aborting, cases.infected.body), "aborted: body")
ok(mt.abort(aborting), "aborted: abort")
whole(aborting, cases.no_subject, "after the abort")
mt.disconnect(aborting)

-- Dropped without a word in the middle of the body.
local dropped = open("dropped")
envelope(dropped, "dropped")
head(dropped, cases.infected, "dropped")
ok(mt.bodystring(dropped, string.sub(cases.infected.body, 1, 40)), "dropped: half a body")
mt.disconnect(dropped, false)

-- Quits in the middle of the header block.
local quitting = open("quitting")
envelope(quitting, "quitting")
ok(mt.header(quitting, "Subject", "never finished"), "quitting: header")
mt.disconnect(quitting, true)

-- A scan failure of ours answers 451; the connection goes on with the next message.
local failing = open("failing")
whole(failing, cases.multipart, "scan failure")
whole(failing, cases.clean, "after the failure")
mt.disconnect(failing)

-- The held message, finished after all that.
ok(mt.bodystring(held, cases.infected.body), "held: body")
finish(held, cases.infected, "held")
whole(held, cases.clean, "held, next message")
mt.disconnect(held)
mt.echo("qvmail fault cases passed")
