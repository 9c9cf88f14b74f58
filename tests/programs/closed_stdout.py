#!/usr/bin/env python3
"""Runs each program given with "--version" while its standard output is a pipe nobody reads any
more: writing there must fail quietly, never end the program by the broken-pipe signal."""
import os
import signal
import subprocess
import sys

failed = False
for program in sys.argv[1:]:
    read_end, write_end = os.pipe()
    os.close(read_end)
    result = subprocess.run([program, "--version"], stdout=write_end, stderr=subprocess.DEVNULL,
                            timeout=30, check=False)
    os.close(write_end)
    if result.returncode == -signal.SIGPIPE:
        print(f"{os.path.basename(program)}: ended by SIGPIPE")
        failed = True
    else:
        print(f"{os.path.basename(program)}: exit {result.returncode}")
sys.exit(1 if failed else 0)
