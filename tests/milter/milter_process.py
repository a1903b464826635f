"""A milter program run by a test: started with its arguments, its standard error kept in a
file, stopped by process id (SIGTERM, then SIGKILL if it does not go), always."""

import os
import signal
import subprocess
import tempfile
import time


def test_bin(name):
    """The built program `name` in QV_TEST_BIN (set by CTest), else build/debug/bin."""
    folder = os.environ.get("QV_TEST_BIN") or os.path.join(
        os.path.dirname(__file__), "..", "..", "build", "debug", "bin")
    return os.path.join(folder, name)


def wait_for(predicate, what, timeout=30):
    """Polls `predicate` until it holds; AssertionError naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def stop_process(process, timeout=20):
    """Stops `process` (a subprocess.Popen of ours, or None: nothing), if it still runs, by its
    process id: SIGTERM, then SIGKILL after `timeout` s; waits for it either way."""
    if process is not None and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class MilterProcess:
    """`argv` runs a milter listening on `socket_path` (a unix socket). start() waits until it
    logs that it listens; stop() sends SIGTERM and returns the exit code."""

    def __init__(self, argv, socket_path, env=None):
        self.argv = list(argv)
        self.socket_path = socket_path
        self.env = env
        self.process = None
        self._log = None        # the running process's standard error
        self._earlier_log = ""  # what the processes before it wrote

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self, timeout=30):
        """Starts it (again, after a stop or a kill); waits until it logs that it listens."""
        self._log = tempfile.TemporaryFile()
        # The milter writes through a description of its own, appending: reading the log moves
        # only this process's offset, never the place of the milter's next line.
        appending = os.open("/proc/self/fd/%d" % self._log.fileno(), os.O_WRONLY | os.O_APPEND)
        try:
            self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=appending,
                                            env=self.env)
        finally:
            os.close(appending)
        deadline = time.monotonic() + timeout
        while "listening on" not in self._current_log():
            if self.process.poll() is not None:
                raise RuntimeError("milter exited with %d at start:\n%s"
                                   % (self.process.returncode, self.log()))
            if time.monotonic() > deadline:
                self.kill()
                raise RuntimeError("milter did not start listening:\n" + self.log())
            time.sleep(0.02)

    def stop(self, timeout=20):
        """SIGTERM, then SIGKILL after `timeout` s; returns the exit code (None if not started)."""
        if self.process is None:
            return None
        stop_process(self.process, timeout)
        self._close_log()
        return self.process.returncode

    def kill(self):
        """SIGKILL at once, as a crash would; the socket file stays behind."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._close_log()

    def log(self):
        """Everything written to standard error so far, by this process and those before it."""
        return self._earlier_log + self._current_log()

    def _current_log(self):
        if self._log is None:
            return ""
        self._log.flush()
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    def _close_log(self):
        if self._log is not None:
            self._earlier_log += self._current_log()
            self._log.close()
            self._log = None
