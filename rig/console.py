"""What a board's console brings back (rig/init.sh writes it): the kernel
release, and for each command its status, stdout and stderr as hex:

    @@board kernel 6.1.0-58-arm64
    @@board ready
    @@case 1 status 0
    @@case 1 stdout 2f6465...
    @@case 1 stderr
    @@board done

Kernel messages may come between these lines; a line that is not whole
(cut by a message, or by the end of the run) does not count.
"""

import dataclasses

DONE = '@@board done'


@dataclasses.dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes


@dataclasses.dataclass
class Console:
    release: str                # '' when the guest never said
    results: list               # a Result per command, None where none came
    done: bool                  # the guest got through its commands
    failure: str                # what the guest said failed, or ''


def parse(text, count):
    """The console's text (a run of count commands), parsed."""
    rows = text.replace('\r', '').splitlines()
    release, failure, got = '', '', {}
    for row in rows:
        # The kernel's own last lines may still be coming out on a slow
        # console (pseries' hvc0) when the guest's first line does.
        if '@@board kernel ' in row and not release:
            release = row.split('@@board kernel ', 1)[1].strip()
        elif row.startswith('@@board failed: ') and not failure:
            failure = row[len('@@board failed: '):]
        parts = row.split(' ')
        if parts[0] != '@@case' or len(parts) not in (3, 4) or not parts[1].isdigit():
            continue
        n, what, value = int(parts[1]), parts[2], parts[3] if len(parts) == 4 else ''
        try:
            got.setdefault(n, {})[what] = int(value) if what == 'status' else bytes.fromhex(value)
        except ValueError:
            continue                # a line cut short
    results = []
    for n in range(1, count + 1):
        r = got.get(n, {})
        results.append(Result(r['status'], r['stdout'], r['stderr'])
                       if {'status', 'stdout', 'stderr'} <= r.keys() else None)
    return Console(release, results, DONE in rows, failure)
