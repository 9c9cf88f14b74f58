#!/bin/sh
# Fails unless a Windows program imports exactly the named DLLs (compared without case).
# Usage: check_imports.sh OBJDUMP PROGRAM DLL...
objdump=$1
program=$2
shift 2
actual=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
expected=$(printf '%s\n' "$@" | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
if [ -z "$actual" ] || [ "$actual" != "$expected" ]; then
  echo "$program imports: ${actual:-nothing} (expected: $expected)"
  exit 1
fi
