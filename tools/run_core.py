#!/usr/bin/env python3
"""Run the routing core once with a configuration document.

Usage: run_core.py CORE DOCUMENT

Starts CORE without arguments, writes DOCUMENT as the configuration frame (4-byte little-endian
length, then the bytes) to its standard input, and prints every line it writes on standard output
as it comes. Standard input is closed only after "ready" (the stop signal), or when the core ends
first. Then prints what the core wrote on standard error and "exit <code>".
"""

import struct
import subprocess
import sys
import threading


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    core, document = argv[1], argv[2]
    with open(document, "rb") as f:
        payload = f.read()
    proc = subprocess.Popen([core], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    errors = []
    reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
    reader.start()
    try:
        proc.stdin.write(struct.pack("<I", len(payload)) + payload)
        proc.stdin.flush()
    except BrokenPipeError:
        pass
    for raw in proc.stdout:
        line = raw.decode("ascii", "replace").rstrip("\n")
        print(line, flush=True)
        if line == "ready" and not proc.stdin.closed:
            proc.stdin.close()
    if not proc.stdin.closed:
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
    code = proc.wait()
    reader.join()
    if errors and errors[0]:
        sys.stdout.write(errors[0].decode("ascii", "replace"))
    print("exit %d" % code, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
