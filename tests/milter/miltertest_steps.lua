-- What the miltertest scripts here share, loaded with `local steps = dofile(STEPS)` (STEPS, the
-- path of this file, is given by run_miltertest in test_milter_protocol.py). Every step names
-- `what` it was doing when it fails; miltertest exits 1 on an error without printing it, so each
-- failure is echoed first.

local steps = {}

function steps.fail(what)
  mt.echo("FAILED: " .. what)
  error(what)
end

function steps.check(condition, what)
  if not condition then steps.fail(what) end
end

-- `result` is what an mt call returned: nil on success, else the error.
function steps.ok(result, what)
  if result ~= nil then steps.fail(what .. ": " .. result) end
end

-- A new connection to `socket`, negotiated and introduced.
function steps.open(socket, what)
  local conn = mt.connect(socket, 40, 0.25)
  steps.check(conn ~= nil, what .. ": connect to " .. socket)
  steps.ok(mt.negotiate(conn, nil, nil, nil), what .. ": negotiate")
  steps.ok(mt.conninfo(conn, "localhost", "127.0.0.1"), what .. ": conninfo")
  steps.ok(mt.helo(conn, "client.test"), what .. ": helo")
  return conn
end

-- A message's envelope, up to the start of its header block.
function steps.envelope(conn, what)
  steps.ok(mt.mailfrom(conn, "<sender@sender.test>"), what .. ": mailfrom")
  steps.ok(mt.rcptto(conn, "<user@test.example>"), what .. ": rcptto")
  steps.ok(mt.data(conn), what .. ": data")
end

-- A header block of `fields` ({name, value} pairs), ended.
function steps.head(conn, fields, what)
  for _, field in ipairs(fields) do
    steps.ok(mt.header(conn, field[1], field[2]), what .. ": header")
  end
  steps.ok(mt.eoh(conn), what .. ": eoh")
end

-- A whole message up to before eom: envelope, header block, `body`.
function steps.send(conn, fields, body, what)
  steps.envelope(conn, what)
  steps.head(conn, fields, what)
  steps.ok(mt.bodystring(conn, body), what .. ": body")
end

-- Ends the message and checks the answer and the changes against `case` (tempfail: answered
-- 451 4.3.0 with nothing changed; else accepted, with Subject changed to subject_change or added
-- as subject_add when given and no other field changed or added, the body kept).
function steps.finish(conn, case, what)
  steps.ok(mt.eom(conn), what .. ": eom")
  local reply = mt.getreply(conn)
  if case.tempfail then
    steps.check(reply == SMFIR_REPLYCODE, what .. ": a reply code")
    -- (miltertest matches a reply only with all three of code, status and text)
    steps.check(mt.eom_check(conn, MT_SMTPREPLY, "451", "4.3.0",
                             "message not scanned, try again later"), what .. ": 451 4.3.0")
    steps.check(not mt.eom_check(conn, MT_HDRCHANGE) and not mt.eom_check(conn, MT_HDRADD),
                what .. ": nothing changed")
    return
  end
  steps.check(reply == SMFIR_ACCEPT or reply == SMFIR_CONTINUE, what .. ": accepted")
  if case.subject_change then
    steps.check(mt.eom_check(conn, MT_HDRCHANGE, "Subject", case.subject_change),
                what .. ": Subject changed to the value qvmail scan gives")
  else
    steps.check(not mt.eom_check(conn, MT_HDRCHANGE), what .. ": no field changed")
  end
  if case.subject_add then
    steps.check(mt.eom_check(conn, MT_HDRADD, "Subject", case.subject_add),
                what .. ": Subject added with the value qvmail scan gives")
  else
    steps.check(not mt.eom_check(conn, MT_HDRADD), what .. ": no field added")
  end
  steps.check(not mt.eom_check(conn, MT_BODYCHANGE), what .. ": body kept")
end

return steps
