"""Where the sanitizers report, for both suites. Every program a test starts
writes its reports (a leak is found when the program exits) into a
directory of the test's own, not to its standard error: a daemon's is
/dev/null, and a helper's is read by the test as diagnostics. Once every
such program has ended, a report there fails the test that caused it.

    d = report_directory()
    os.environ["ASAN_OPTIONS"] = options_into(d)  # before the programs start
    ... the programs run and end ...
    text = report_text(d)                          # "" when nothing was reported

Undefined behaviour is not reported here: it stops the program at once and
is told on its standard error (and in its exit status).
"""

import os
import tempfile

# The server's own handlers see SIGSEGV and SIGBUS. Leaks are looked for at
# every exit.
OPTIONS = "detect_leaks=1:print_suppressions=0:handle_segv=0:handle_sigbus=0:allow_user_segv_handler=1"

# Leaks of system libraries are not ours to find; every program the tests
# start inherits this.
os.environ.setdefault("LSAN_OPTIONS", "print_suppressions=0:suppressions="
                      + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp"))


def report_directory(parent="/tmp"):
    """A fresh directory under parent that every program may write into,
    also one that gave up root."""
    d = tempfile.mkdtemp(prefix="quarn-reports-", dir=parent)
    os.chmod(d, 0o1777)
    return d


def options_into(directory):
    """ASAN_OPTIONS that send the reports into directory."""
    return f"{OPTIONS}:log_path={directory}/report"


def report_text(directory):
    """What the sanitizers reported into directory ("" when nothing): each
    report file with the process id it is named after, errors only."""
    out = ""
    for name in sorted(os.listdir(directory)):
        try:
            with open(os.path.join(directory, name), "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if "ERROR: " in text:
            out += f"----- {name} -----\n{text[:12000]}"
    return out
