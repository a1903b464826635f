-- qvmail milter's protocol cases, with miltertest as the mail server. Globals from the command
-- line: SOCKET (the milter's socket), CASES (a Lua file the test wrote: CASES_LIST, each case
-- {name, fields = {{name, value}, ...}, body, subject_change, subject_add, tempfail}, the
-- expected values computed with `qvmail scan`), ABORT_FIRST ("1": abort a message half-way
-- before the cases, on the same connection).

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

local conn = mt.connect(SOCKET, 40, 0.25)
check(conn ~= nil, "connect to " .. SOCKET)
ok(mt.negotiate(conn, nil, nil, nil), "negotiate")
ok(mt.conninfo(conn, "localhost", "127.0.0.1"), "conninfo")
ok(mt.helo(conn, "client.test"), "helo")

if ABORT_FIRST == "1" then
  ok(mt.mailfrom(conn, "<sender@sender.test>"), "mailfrom")
  ok(mt.rcptto(conn, "<user@test.example>"), "rcptto")
  ok(mt.header(conn, "Subject", "aborted half-way"), "header")
  ok(mt.bodystring(conn, "half a body\r\n"), "body")
  ok(mt.abort(conn), "abort")
end

-- Every case on the one connection, one message after the other.
for _, case in ipairs(CASES_LIST) do
  local name = case.name
  ok(mt.mailfrom(conn, "<sender@sender.test>"), name .. ": mailfrom")
  ok(mt.rcptto(conn, "<user@test.example>"), name .. ": rcptto")
  ok(mt.data(conn), name .. ": data")
  for _, field in ipairs(case.fields) do
    ok(mt.header(conn, field[1], field[2]), name .. ": header")
  end
  ok(mt.eoh(conn), name .. ": eoh")
  ok(mt.bodystring(conn, case.body), name .. ": body")
  ok(mt.eom(conn), name .. ": eom")
  local reply = mt.getreply(conn)
  if case.tempfail then
    check(reply == SMFIR_REPLYCODE, name .. ": a reply code")
    check(mt.eom_check(conn, MT_SMTPREPLY, "451", "4.3.0", "message not scanned, try again later"),
          name .. ": 451 4.3.0")
    check(not mt.eom_check(conn, MT_HDRCHANGE) and not mt.eom_check(conn, MT_HDRADD),
          name .. ": nothing changed")
  else
    check(reply == SMFIR_ACCEPT or reply == SMFIR_CONTINUE, name .. ": accepted")
    if case.subject_change then
      check(mt.eom_check(conn, MT_HDRCHANGE, "Subject", case.subject_change),
            name .. ": Subject changed to the value qvmail scan gives")
    else
      check(not mt.eom_check(conn, MT_HDRCHANGE), name .. ": no field changed")
    end
    if case.subject_add then
      check(mt.eom_check(conn, MT_HDRADD, "Subject", case.subject_add),
            name .. ": Subject added with the value qvmail scan gives")
    else
      check(not mt.eom_check(conn, MT_HDRADD), name .. ": no field added")
    end
    check(not mt.eom_check(conn, MT_BODYCHANGE), name .. ": body kept")
  end
end
mt.disconnect(conn)
mt.echo("qvmail protocol cases passed")
