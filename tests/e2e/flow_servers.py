#!/usr/bin/env python3
"""Servers for the flow tests, all on every address of the namespace they run in.

TCP 8080: HTTP; "/" answers the client's address, "/bytes/N" N bytes.
TCP 7001: reads until the client ends its side, then answers how many bytes it read.
TCP 7002: resets every connection as soon as it is accepted.
TCP 80: answers the client's address after its first bytes, as HTTP when they are an HTTP request
(on IPv6 too).
UDP 7000 of each address given as an argument (bound to it, so answers leave from the address
the datagram went to): answers every datagram with the sender's address.
Prints "listening" once every socket is open; runs until killed.
"""
import http.server
import socket
import socketserver
import struct
import sys
import threading


class Http(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            n = int(self.path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"x" * 65536
            while n > 0:
                self.wfile.write(chunk[:min(n, len(chunk))])
                n -= min(n, len(chunk))
            return
        body = (self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Threaded(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512


def counter(conn):
    total = 0
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            total += len(data)
        conn.sendall(str(total).encode())


def serve_tcp(port, handle, family=socket.AF_INET):
    s = socket.socket(family)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
    s.listen(512)

    def loop():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def whoami(conn):
    with conn:
        first = conn.recv(4096)
        address = conn.getpeername()[0].encode() + b"\n"
        if first.startswith(b"GET "):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % len(address) + address)
        else:
            conn.sendall(address)


def udp_echo(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    while True:
        data, peer = s.recvfrom(65536)
        s.sendto(peer[0].encode() + b" " + data, peer)


httpd = Threaded(("0.0.0.0", 8080), Http)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
serve_tcp(7001, counter)
serve_tcp(7002, reset)
serve_tcp(80, whoami)
serve_tcp(80, whoami, socket.AF_INET6)
for a in sys.argv[1:]:
    for port in (7000, 443):
        threading.Thread(target=udp_echo, args=(a, port), daemon=True).start()
print("listening", flush=True)
threading.Event().wait()
