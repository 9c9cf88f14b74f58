#!/usr/bin/env python3
"""Writes to standard output the start frame (a little-endian 32-bit length, then the document) of
a routing core run by a test on its own, from an engine-WireGuard document:

core_frame.py DOCUMENT FOLDER UPLINK [KEY PEER ENDPOINT DNS]

The engine's own WireGuard endpoint is chosen; the endpoint, the direct outbounds and the route
leave through the interface UPLINK; the rule files are read from FOLDER. With the peer given, the
endpoint uses the private key KEY (base64) towards the peer PEER (public key) at ENDPOINT, and the
tunnel's resolver is DNS.
"""
import json
import struct
import sys

document, folder, uplink = sys.argv[1:4]
doc = json.load(open(document))
doc["ovrim_wireguard_backend"] = "wireguard-engine"
endpoint = doc["endpoints"][0]
endpoint["bind_interface"] = uplink
doc["outbounds"] = [dict(o, bind_interface=uplink) for o in doc["outbounds"]]
doc["route"]["default_interface"] = uplink
for r in doc["route"]["rule_set"]:
    if "path" in r:
        r["path"] = folder + "/" + r["path"].rsplit("/", 1)[1]
if len(sys.argv) > 4:
    key, peer, address, dns = sys.argv[4:8]
    endpoint["private_key"] = key
    endpoint["peers"][0].update({"public_key": peer, "address": address})
    for s in doc["dns"]["servers"]:
        if s["tag"] == "vpn-dns":
            s["server"] = dns
data = json.dumps(doc).encode()
sys.stdout.buffer.write(struct.pack("<I", len(data)) + data)
