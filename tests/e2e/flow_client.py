#!/usr/bin/env python3
"""Client side of the flow tests. Each command prints one line.

udp HOST PORT TEXT [N]   the answer of the UDP echo server, asked up to N times (3), 3 s each
halfclose HOST PORT N    sends N bytes, ends its side, prints the server's count
reset HOST PORT          "ended" when the server's reset ends the connection within 10 s
many HOST PORT N         HTTP "/" N times, each on a new connection; prints how many answered
dns SERVER NAME TYPE     the response code of a UDP DNS query
say HOST PORT TEXT       sends the text, prints the answer up to the server's end
quic HOST                sends a QUIC client Initial naming "example.com" to UDP 443, prints the
                         address the echo server saw
quicsplit HOST           the same with the ClientHello split over two datagrams, the name in the
                         second
refused HOST PORT        how a TCP connection ends before any answer: "reset", "closed",
                         "answered" or "timeout"
udprefused HOST PORT     "unreachable" when a UDP datagram is answered with an ICMP error
hold HOST PORT GATE      sends 1000 bytes, prints "held", waits until the file GATE exists, then
                         ends its side and prints the server's count
"""
import os
import re
import random
import socket
import struct
import sys
import time


def udp(host, port, text, tries="3"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    for _ in range(int(tries)):
        s.sendto(text.encode(), (host, int(port)))
        try:
            data, _ = s.recvfrom(65536)
            return data.decode()
        except socket.timeout:
            continue
    return "timeout"


def end_and_read(s):
    """Ends the client's side, then reads the server's answer up to its end."""
    s.shutdown(socket.SHUT_WR)
    answer = b""
    while True:
        data = s.recv(100)
        if not data:
            break
        answer += data
    return answer.decode()


def halfclose(host, port, n):
    s = socket.create_connection((host, int(port)), timeout=20)
    n = int(n)
    chunk = b"y" * 65536
    left = n
    while left > 0:
        s.sendall(chunk[:min(left, len(chunk))])
        left -= min(left, len(chunk))
    return end_and_read(s)


def reset(host, port):
    try:
        s = socket.create_connection((host, int(port)), timeout=10)
        s.sendall(b"hello")
        time.sleep(0.2)
        s.sendall(b"again")
        data = s.recv(100)
        return "ended" if not data else "data"
    except socket.timeout:
        return "timeout"
    except ConnectionError:
        return "ended"
    except OSError as e:
        return "error %s" % e.errno


def many(host, port, n):
    ok = 0
    for _ in range(int(n)):
        try:
            s = socket.create_connection((host, int(port)), timeout=10)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                d = s.recv(4096)
                if not d:
                    break
                data += d
            s.close()
            if data.startswith(b"HTTP/1.") and b" 200 " in data.split(b"\r\n")[0]:
                ok += 1
        except OSError:
            pass
    return str(ok)


def dns(server, name, qtype):
    qid = random.randrange(65536)
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack(">HH", int(qtype), 1)
    s = socket.socket(socket.AF_INET6 if ":" in server else socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(12)
    s.sendto(q, (server, 53))
    try:
        data, _ = s.recvfrom(4096)
    except socket.timeout:
        return "timeout"
    return str(data[3] & 0x0F)


def say(host, port, text):
    s = socket.create_connection((host, int(port)), timeout=20)
    s.sendall(text.encode())
    answer = b""
    while True:
        data = s.recv(4096)
        if not data:
            break
        answer += data
    return answer.decode().strip()


def quic_sample(name):
    """A datagram of the engine's sniffing tests."""
    samples = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "../../src/engine/core/quic_samples.hpp")
    text = open(samples).read()
    block = text.split(name + " =", 1)[1].split(";", 1)[0]
    return bytes.fromhex("".join(re.findall(r'"([0-9a-f]*)"', block)))


def quic(host):
    # The protected Initial of RFC 9001 A.2.
    return quic_datagrams(host, [quic_sample("kQuicV1Rfc")])


def quicsplit(host):
    # Two Initials of one connection, the ClientHello cut before its server name in the first.
    first = quic_sample("kQuicCutBeforeName")
    return quic_datagrams(host, [first, quic_sample("kQuicCoalesced")[len(first):]])


def quic_datagrams(host, datagrams):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    for _ in range(3):
        for d in datagrams:
            s.sendto(d, (host, 443))
        try:
            data, _ = s.recvfrom(65536)
            return data.split(b" ", 1)[0].decode()
        except socket.timeout:
            continue
    return "timeout"


def refused(host, port):
    try:
        s = socket.create_connection((host, int(port)), timeout=10)
        # Accepted first (by a stack that ends flows itself): how does it end?
        return "closed" if s.recv(1) == b"" else "answered"
    except (ConnectionRefusedError, ConnectionResetError):
        return "reset"
    except (socket.timeout, TimeoutError):
        return "timeout"


def udprefused(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.connect((host, int(port)))
    for _ in range(3):
        try:
            s.send(b"anyone?")
            s.recv(4096)
            return "answered"
        except ConnectionRefusedError:
            return "unreachable"
        except socket.timeout:
            continue
    return "timeout"


def hold(host, port, gate):
    s = socket.create_connection((host, int(port)), timeout=20)
    s.sendall(b"h" * 1000)
    print("held", flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(gate) and time.monotonic() < deadline:
        time.sleep(0.05)
    return end_and_read(s)


commands = {"say": say, "udp": udp, "halfclose": halfclose, "reset": reset, "many": many, "dns": dns,
            "quic": quic, "quicsplit": quicsplit, "refused": refused, "udprefused": udprefused,
            "hold": hold}
print(commands[sys.argv[1]](*sys.argv[2:]), flush=True)
