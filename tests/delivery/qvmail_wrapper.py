"""The `qvmail` a delivery test installs where a recipe or a mail server's transport runs it."""


def qvmail_command(real, extra_args, status_file) -> str:
    """The shell script a test installs as `qvmail`: it runs the real program `real` with the
    caller's arguments and then the test's own (a broken database, a fault), passes standard
    input and output through, and appends the exit status to `status_file`, so a test sees that
    qvmail ran and what it answered."""
    quoted = " ".join(f"'{arg}'" for arg in extra_args)
    return (f"#!/bin/sh\n'{real}' \"$@\" {quoted}\nstatus=$?\n"
            f"echo $status >> '{status_file}'\nexit $status\n")
