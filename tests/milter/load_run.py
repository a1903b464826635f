"""A load run through a private Postfix and a milter: several SMTP clients in parallel, the
milter killed part-way and started again, Postfix's queue flushed until every message is in and
the queue is empty; then each message must have been delivered exactly once. Used by the load
tests (and usable by benchmarks): everything runs on 127.0.0.1 and is stopped by process id.
"""

import email
import email.policy
import threading
import time


def load_id(raw):
    """The X-Load-Id of a delivered message (bytes), or None."""
    parsed = email.message_from_bytes(raw, policy=email.policy.default)
    value = parsed.get("X-Load-Id")
    return str(value) if value is not None else None


def send_all(mx, messages, clients, per_connection=10):
    """Sends `messages` (a list of bytes) with `clients` threads, each over connections of
    `per_connection` messages. Returns the exceptions raised, if any."""
    errors = []
    lock = threading.Lock()
    next_index = [0]

    def take(count):
        with lock:
            start = next_index[0]
            next_index[0] = min(len(messages), start + count)
            return messages[start:next_index[0]]

    def work():
        import smtplib
        while True:
            batch = take(per_connection)
            if not batch:
                return
            try:
                with smtplib.SMTP("127.0.0.1", mx.front_port, timeout=60) as client:
                    client.ehlo("load.test")
                    for raw in batch:
                        client.sendmail("sender@sender.test", ["user@test.example"], raw)
            except Exception as error:  # reported to the test, which fails on it
                with lock:
                    errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def run_with_restart(mx, milter, messages, clients=6, kill_after=None, timeout=180):
    """Sends `messages` while the milter (a started MilterProcess) runs; once `kill_after`
    deliveries have arrived (default a third), kills it, starts it again once Postfix has
    deferred a message for want of it, and flushes the queue until every message is delivered
    and the queue is empty. Returns the delivered files' paths. Raises AssertionError when a
    client failed or not everything arrived in time."""
    kill_after = len(messages) // 3 if kill_after is None else kill_after
    sent = {}
    sender = threading.Thread(target=lambda: sent.update(errors=send_all(mx, messages, clients)))
    sender.start()
    deadline = time.monotonic() + timeout
    while len(mx.deliveries()) < kill_after and sender.is_alive():
        if time.monotonic() > deadline:
            break
        time.sleep(0.02)
    logged = len(mx.log_text())
    milter.kill()
    # The messages still on their way meet the dead socket: the first deferral is waited for
    # (Postfix's log is written by its log daemon, a moment later).
    while "451 4.7.1" not in mx.log_text()[logged:] and time.monotonic() < deadline:
        time.sleep(0.05)
    milter.start()
    sender.join()
    if sent.get("errors"):
        raise AssertionError("SMTP clients failed: %r" % sent["errors"][:3])
    # Every message delivered and none left queued: nothing delivered twice can come later.
    while len(mx.deliveries()) < len(messages) or mx.queue():
        if time.monotonic() > deadline:
            raise AssertionError("%d of %d delivered; queue %s\n%s"
                                 % (len(mx.deliveries()), len(messages), mx.queue()[:3],
                                    mx.log_tail()))
        mx.flush()
        time.sleep(0.5)
    return mx.deliveries()
