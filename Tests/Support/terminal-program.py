#!/usr/bin/python3
"""The program in a terminal that a test types into: run by the terminal (foot -- terminal-program.py TEXT).

Holds TEXT to start with, then every key the terminal hands it (backspace takes the last character back),
shown on the terminal's screen. Reports as the other fields do, on the terminal's own output (the test reads
that): "ready <pid>" once it reads keys, then "text <hex>" (UTF-8 in hex) whenever its text changes.
"""

import os
import sys
import termios
import tty


def main():
    text = sys.argv[1] if len(sys.argv) > 1 else ""
    # The terminal is this program's parent; its standard output is the test's pipe.
    report = open("/proc/%d/fd/1" % os.getppid(), "w")

    def say(line):
        report.write(line + "\n")
        report.flush()

    fd = sys.stdin.fileno()
    tty.setraw(fd, termios.TCSANOW)
    os.write(1, text.encode())
    say("ready %d" % os.getpid())
    pending = b""
    while True:
        chunk = os.read(fd, 4096)
        if not chunk:
            return
        pending += chunk
        try:
            typed = pending.decode()
        except UnicodeDecodeError:
            continue
        pending = b""
        for ch in typed:
            if ch in "\x7f\b":
                text = text[:-1]
                os.write(1, b"\b \b")
            else:
                text += ch
                os.write(1, ch.encode() if ch.isprintable() else ("^%c" % (ord(ch) + 64 & 127)).encode())
        say("text " + text.encode().hex())


if __name__ == "__main__":
    main()
