#!/usr/bin/env python3
"""Asks the running service for its status over the service pipe's Linux socket and prints the
reply. Run as root, it connects as the user --uid (whose session line must be in
$OVRIM_ROOT/sessions), since the service serves only the user of an active session."""
import argparse, json, os, socket, struct, sys

parser = argparse.ArgumentParser()
parser.add_argument("--uid", type=int, default=1000)
parser.add_argument("--request", default='{"operation":"status"}')
args = parser.parse_args()
if os.getuid() == 0:
    os.setgroups([])
    os.setgid(args.uid)
    os.setuid(args.uid)
body = args.request.encode()
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
    s.settimeout(5)
    s.connect(os.path.join(os.environ["OVRIM_ROOT"], "pipe", "OvrimVPN.v1"))
    s.sendall(struct.pack("<I", len(body)) + body)
    # One length-prefixed reply: read exactly that much, without waiting for the service to close
    # the connection.
    data = b""
    while len(data) < 4 or len(data) < 4 + struct.unpack("<I", data[:4])[0]:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
if len(data) < 4 or len(data) != 4 + struct.unpack("<I", data[:4])[0]:
    sys.exit("no reply (the connection was closed)")
print(json.dumps(json.loads(data[4:]), indent=2))
