-- The milter service's protocol cases, with miltertest as the mail server, against milter_probe
-- (milter_probe.cpp says what it does). Globals from the command line: SOCKET (the service's
-- socket), STRIP ("1" when the probe runs with --strip-infected).

-- miltertest exits 1 on an error without printing it: each failure is echoed first.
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

-- A new connection, negotiated and introduced.
local function open()
  local conn = mt.connect(SOCKET, 40, 0.25)
  check(conn ~= nil, "connect to " .. SOCKET)
  ok(mt.negotiate(conn, nil, nil, nil), "negotiate")
  ok(mt.conninfo(conn, "localhost", "127.0.0.1"), "conninfo")
  ok(mt.helo(conn, "client.test"), "helo")
  return conn
end

-- One message's envelope, header fields ({name, value} pairs) and body, up to before eom.
local function send(conn, fields, body)
  ok(mt.mailfrom(conn, "<sender@sender.test>"), "mailfrom")
  ok(mt.rcptto(conn, "<user@test.example>"), "rcptto")
  ok(mt.data(conn), "data")
  for _, field in ipairs(fields) do ok(mt.header(conn, field[1], field[2]), "header") end
  ok(mt.eoh(conn), "eoh")
  ok(mt.bodystring(conn, body), "body")
end

local function accepted(conn)
  local reply = mt.getreply(conn)
  return reply == SMFIR_ACCEPT or reply == SMFIR_CONTINUE
end

-- Flags: header changes and additions always; a new body only when stripping.
local conn = open()
check(mt.test_action(conn, SMFIF_CHGHDRS), "SMFIF_CHGHDRS registered")
check(mt.test_action(conn, SMFIF_ADDHDRS), "SMFIF_ADDHDRS registered")
check(mt.test_action(conn, SMFIF_CHGBODY) == (STRIP == "1"), "SMFIF_CHGBODY only when stripping")

-- Several messages on one connection, each changed on its own.
for _, subject in ipairs({"one", "two"}) do
  send(conn, {{"From", "a@b"}, {"Subject", subject}}, "body\r\n")
  ok(mt.eom(conn), "eom")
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
send(conn, {{"From", "a@b"}}, "body\r\n")
ok(mt.eom(conn), "eom")
check(mt.eom_check(conn, MT_HDRADD, "Subject", "<Probe>:"), "after abort: subject added")
check(not mt.eom_check(conn, MT_HDRCHANGE), "after abort: no field changed")

-- A failure of ours: temporary failure with our reply.
send(conn, {{"Subject", "s"}}, "PROBE-FAIL\r\n")
ok(mt.eom(conn), "eom")
check(mt.getreply(conn) == SMFIR_REPLYCODE, "failure: a reply code")
-- (miltertest matches a reply only with all three of code, status and text)
check(mt.eom_check(conn, MT_SMTPREPLY, "451", "4.3.0", "message not scanned, try again later"),
      "failure: 451 4.3.0")
check(not mt.eom_check(conn, MT_HDRCHANGE), "failure: nothing changed")
mt.disconnect(conn)
mt.echo("probe protocol cases passed")
