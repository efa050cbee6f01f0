"""A stand-in for a terminal emulator, as a desktop starts one for an entry with Terminal=true:

    standin_terminal.py -e COMMAND [ARG]...

It writes its own arguments to $HALVEX_TERM_DIR/argv (JSON), runs COMMAND on a new pseudo-
terminal, as its session's controlling terminal, and copies everything shown there to
$HALVEX_TERM_DIR/screen as it comes. Bytes written to the FIFO $HALVEX_TERM_DIR/keys are typed
on the terminal (Ctrl-C among them). The command's process id goes to
$HALVEX_TERM_DIR/pid, and when the command ends its outcome, "exit N" or "signal N", goes to
$HALVEX_TERM_DIR/status; the stand-in then closes, as a terminal window does.
"""
import errno
import json
import os
import pty
import select
import sys


def main(argv):
    here = os.environ["HALVEX_TERM_DIR"]
    with open(os.path.join(here, "argv"), "w", encoding="utf-8") as f:
        json.dump(argv[1:], f)
    if argv[1:2] != ["-e"] or len(argv) < 3:
        return 2
    keys = os.open(os.path.join(here, "keys"), os.O_RDWR | os.O_NONBLOCK)
    pid, master = pty.fork()
    if pid == 0:
        os.close(keys)
        try:
            os.execvp(argv[2], argv[2:])
        finally:
            os._exit(127)
    with open(os.path.join(here, "pid.partial"), "w") as f:
        f.write(str(pid))
    os.replace(os.path.join(here, "pid.partial"), os.path.join(here, "pid"))
    with open(os.path.join(here, "screen"), "ab", buffering=0) as screen:
        while True:
            ready, _, _ = select.select([master, keys], [], [])
            if keys in ready:
                os.write(master, os.read(keys, 64))
            if master in ready:
                try:
                    data = os.read(master, 4096)
                except OSError as e:  # the last holder of the terminal's other side is gone
                    if e.errno != errno.EIO:
                        raise
                    data = b""
                if not data:
                    break
                screen.write(data)
    _, status = os.waitpid(pid, 0)
    outcome = (f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
               else f"exit {os.WEXITSTATUS(status)}")
    with open(os.path.join(here, "status.partial"), "w") as f:
        f.write(outcome)
    os.replace(os.path.join(here, "status.partial"), os.path.join(here, "status"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
