#!/usr/bin/python3
"""A small REALITY + VLESS server for tests, written from the protocols' public descriptions.

It accepts TLS 1.3 on 127.0.0.1, checks the REALITY authentication sealed in the ClientHello's
session id, and answers with a temporary Ed25519 certificate whose signature field is
HMAC-SHA512(auth key, public key). A hello that does not authenticate gets an ordinary
self-signed certificate instead, as a camouflage site would. Inside the tunnel it reads the VLESS
request and echoes the data that follows, or with --forward relays a TCP request to its
destination, as a real server does. It prints "LISTENING <port>" when ready and logs one
"CLIENT ..." line per authenticated request.
"""

import argparse
import base64
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID
import datetime

MAX_TIME_DIFF = 120


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + bytes([len(context)]) + context
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def derive(secret, label, messages):
    return hkdf_expand_label(secret, label, hashlib.sha256(messages).digest(), 32)


class Protect:
    def __init__(self, suite, secret):
        size = 16 if suite == 0x1301 else 32
        key = hkdf_expand_label(secret, b"key", b"", size)
        self.iv = hkdf_expand_label(secret, b"iv", b"", 12)
        self.aead = AESGCM(key) if suite == 0x1301 else ChaCha20Poly1305(key)
        self.seq = 0

    def nonce(self):
        n = bytes(4) + struct.pack(">Q", self.seq)
        self.seq += 1
        return bytes(a ^ b for a, b in zip(self.iv, n))

    def seal(self, ctype, data):
        header = struct.pack(">BHH", 23, 0x0303, len(data) + 1 + 16)
        return header + self.aead.encrypt(self.nonce(), data + bytes([ctype]), header)

    def open(self, header, body):
        inner = self.aead.decrypt(self.nonce(), body, header).rstrip(b"\0")
        return inner[-1], inner[:-1]


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_record(sock):
    header = read_exact(sock, 5)
    ctype, _, length = struct.unpack(">BHH", header)
    return ctype, header, read_exact(sock, length)


def parse_hello(msg):
    """The fields of a ClientHello handshake message this server looks at."""
    pos = 4 + 2
    random = msg[pos:pos + 32]
    pos += 32
    sid_len = msg[pos]
    session_id = msg[pos + 1:pos + 1 + sid_len]
    sid_at = pos + 1
    pos += 1 + sid_len
    (n,) = struct.unpack(">H", msg[pos:pos + 2])
    suites = [struct.unpack(">H", msg[pos + 2 + i:pos + 4 + i])[0] for i in range(0, n, 2)]
    pos += 2 + n
    pos += 1 + msg[pos]
    (ext_len,) = struct.unpack(">H", msg[pos:pos + 2])
    pos += 2
    end = pos + ext_len
    share = None
    while pos < end:
        etype, elen = struct.unpack(">HH", msg[pos:pos + 4])
        body = msg[pos + 4:pos + 4 + elen]
        if etype == 0x33:
            q = 2
            while q < len(body):
                group, klen = struct.unpack(">HH", body[q:q + 4])
                if group == 0x1D:
                    share = body[q + 4:q + 4 + klen]
                q += 4 + klen
        pos += 4 + elen
    return random, session_id, sid_at, suites, share


def authenticate(args, msg, random, session_id, sid_at, share):
    """The auth key when the session id authenticates, else None."""
    if share is None or len(session_id) != 32:
        return None
    shared = args.private_key.exchange(x25519.X25519PublicKey.from_public_bytes(share))
    auth_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20],
                    info=b"REALITY").derive(shared)
    aad = msg[:sid_at] + bytes(32) + msg[sid_at + 32:]
    try:
        plain = AESGCM(auth_key).decrypt(random[20:], session_id, aad)
    except Exception:
        return None
    (stamp,) = struct.unpack(">I", plain[4:8])
    if plain[8:16] != args.short_id or abs(time.time() - stamp) > MAX_TIME_DIFF:
        return None
    return auth_key


def certificate(auth_key):
    key = ed25519.Ed25519PrivateKey.generate()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "reality.test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, None))
    der = cert.public_bytes(serialization.Encoding.DER)
    if auth_key is not None:
        # An Ed25519 signature is the last 64 bytes of the certificate: put the HMAC there.
        raw = key.public_key().public_bytes(serialization.Encoding.Raw,
                                            serialization.PublicFormat.Raw)
        der = der[:-64] + hmac.new(auth_key, raw, hashlib.sha512).digest()
    return key, der


def handshake(args, sock):
    ctype, _, msg = read_record(sock)
    if ctype != 22 or msg[0] != 1:
        raise EOFError
    random, session_id, sid_at, suites, share = parse_hello(msg)
    auth_key = authenticate(args, msg, random, session_id, sid_at, share)
    suite = args.suite if args.suite in suites else 0x1301
    eph = x25519.X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw,
                                            serialization.PublicFormat.Raw)
    exts = struct.pack(">HHH", 0x2B, 2, 0x0304) + struct.pack(">HHHH", 0x33, 36, 0x1D, 32) + eph_pub
    body = (struct.pack(">H", 0x0303) + os.urandom(32) + bytes([len(session_id)]) + session_id
            + struct.pack(">HBH", suite, 0, len(exts)) + exts)
    sh = bytes([2]) + struct.pack(">I", len(body))[1:] + body
    transcript = msg + sh
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(share))
    early = hkdf_extract(bytes(32), bytes(32))
    hs = hkdf_extract(derive(early, b"derived", b""), shared)
    c_hs, s_hs = derive(hs, b"c hs traffic", transcript), derive(hs, b"s hs traffic", transcript)
    out = struct.pack(">BHH", 22, 0x0303, len(sh)) + sh + bytes([20, 3, 3, 0, 1, 1])
    writer = Protect(suite, s_hs)

    def hs_msg(mtype, payload):
        return bytes([mtype]) + struct.pack(">I", len(payload))[1:] + payload

    key, der = certificate(auth_key)
    ee = hs_msg(8, struct.pack(">H", 0))
    entry = struct.pack(">I", len(der))[1:] + der + struct.pack(">H", 0)
    cert = hs_msg(11, b"\0" + struct.pack(">I", len(entry))[1:] + entry)
    transcript += ee + cert
    content = b" " * 64 + b"TLS 1.3, server CertificateVerify\0" + hashlib.sha256(transcript).digest()
    signature = key.sign(content)
    cv = hs_msg(15, struct.pack(">HH", 0x0807, len(signature)) + signature)
    transcript += cv
    fin_key = hkdf_expand_label(s_hs, b"finished", b"", 32)
    fin = hs_msg(20, hmac.new(fin_key, hashlib.sha256(transcript).digest(), hashlib.sha256).digest())
    transcript += fin
    out += writer.seal(22, ee + cert + cv + fin)
    sock.sendall(out)

    master = hkdf_extract(derive(hs, b"derived", b""), bytes(32))
    c_ap, s_ap = derive(master, b"c ap traffic", transcript), derive(master, b"s ap traffic", transcript)
    reader = Protect(suite, c_hs)
    expected = hmac.new(hkdf_expand_label(c_hs, b"finished", b"", 32),
                        hashlib.sha256(transcript).digest(), hashlib.sha256).digest()
    while True:
        ctype, header, rec = read_record(sock)
        if ctype == 20:
            continue
        inner_type, data = reader.open(header, rec)
        if inner_type != 22 or data[4:] != expected:
            raise EOFError
        break
    return auth_key, Protect(suite, c_ap), Protect(suite, s_ap)


class Tunnel:
    def __init__(self, sock, reader, writer):
        self.sock, self.reader, self.writer, self.buf = sock, reader, writer, b""

    def next_data(self):
        """The application data of the next record (empty for other records)."""
        ctype, header, rec = read_record(self.sock)
        inner_type, data = self.reader.open(header, rec)
        if inner_type == 21:
            raise EOFError
        return data if inner_type == 23 else b""

    def need(self, n):
        while len(self.buf) < n:
            self.buf += self.next_data()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, data):
        for i in range(0, len(data), 16384):
            self.sock.sendall(self.writer.seal(23, data[i:i + 16384]))


def serve_vless(args, tunnel):
    version = tunnel.need(1)
    if args.sink and version == b"\xff":
        sink(stream_chunks(args, tunnel, False))
        tunnel.send(b"k")
        return
    if version != b"\0" or tunnel.need(16) != args.uuid:
        raise EOFError
    addons = tunnel.need(tunnel.need(1)[0])
    flow = addons[2:2 + addons[1]].decode() if addons else ""
    command = tunnel.need(1)[0]
    if command == 3:  # mux: no address in the request
        print(f"CLIENT command=3 flow={flow}", flush=True)
        tunnel.send(b"\0\0")
        serve_xudp(tunnel)
        return
    (port,) = struct.unpack(">H", tunnel.need(2))
    atype = tunnel.need(1)[0]
    if atype == 1:
        host = socket.inet_ntop(socket.AF_INET, tunnel.need(4))
    elif atype == 3:
        host = socket.inet_ntop(socket.AF_INET6, tunnel.need(16))
    else:
        host = tunnel.need(tunnel.need(1)[0]).decode()
    print(f"CLIENT command={command} flow={flow} destination={host}:{port}", flush=True)
    tunnel.send(b"\0\0")
    if args.sink and command == 1:
        vision = flow == "xtls-rprx-vision"
        sink(stream_chunks(args, tunnel, vision))
        tunnel.send(vision_frame(1, b"k", args.uuid) if vision else b"k")
        return
    if args.forward and command == 1:
        relay(args, tunnel, host, port, flow == "xtls-rprx-vision")
        return
    if flow == "xtls-rprx-vision":
        serve_vision(args, tunnel)
        return
    while True:
        data = tunnel.need(1)
        data += tunnel.buf
        tunnel.buf = b""
        tunnel.send(data)


def vision_frame(command, content, uuid=b""):
    padding = os.urandom(int.from_bytes(os.urandom(1), "big"))
    return uuid + struct.pack(">BHH", command, len(content), len(padding)) + content + padding


def serve_vision(args, tunnel):
    """Echoes the client's data: unpads its frames until it ends padding; pads the first answers
    and, with --vision-direct, leaves TLS after the second answer and answers on the bare socket."""
    answers, direct = 0, False
    for data in stream_chunks(args, tunnel, True):
        if not data:
            continue
        answers += 1
        if direct:
            tunnel.sock.sendall(data)
        elif args.vision_direct and answers == 2:
            tunnel.send(vision_frame(2, data))
            direct = True
        else:
            tunnel.send(vision_frame(0, data, args.uuid if answers == 1 else b""))


def stream_chunks(args, tunnel, vision):
    """The client's data as it arrives: with Vision, the content of each padded frame until the
    client ends padding, then plain data record by record."""
    if vision:
        if tunnel.need(16) != args.uuid:
            raise EOFError
        padded = True
        while padded:
            command, length, padding = struct.unpack(">BHH", tunnel.need(5))
            content = tunnel.need(length) if length else b""
            if padding:
                tunnel.need(padding)
            padded = command == 0
            if not padded:
                print(f"VISION client ended padding with command {command}", flush=True)
            yield content
    while True:
        data, tunnel.buf = tunnel.buf, b""
        yield data if data else tunnel.next_data()


def sink(chunks):
    """Reads an 8-byte length and that many bytes and drops them: the far end of a throughput
    measurement."""
    data = b""
    while len(data) < 8:
        data += next(chunks)
    (length,) = struct.unpack(">Q", data[:8])
    received = len(data) - 8
    while received < length:
        received += len(next(chunks))


def relay(args, tunnel, host, port, vision):
    """Relays the flow to host:port. With Vision the client's padded frames are taken apart as they
    come and the first answer goes back in one frame that ends padding; the rest is plain data."""
    dest = socket.create_connection((host, port), timeout=10)
    dest.settimeout(None)

    def upstream():
        try:
            for data in stream_chunks(args, tunnel, vision):
                if data:
                    dest.sendall(data)
        except (EOFError, OSError, ValueError, struct.error):
            pass
        try:
            dest.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    reader = threading.Thread(target=upstream, daemon=True)
    reader.start()
    first = vision
    with dest:
        while True:
            data = dest.recv(8000 if first else 65536)
            if not data:
                break
            if first:
                tunnel.send(vision_frame(1, data, args.uuid))
                first = False
            else:
                tunnel.send(data)
        tunnel.sock.sendall(tunnel.writer.seal(21, b"\x01\x00"))  # close_notify
        reader.join(timeout=5)


def serve_xudp(tunnel):
    """Echoes every XUDP packet back as a "keep" frame from the address it was sent to."""
    while True:
        (meta_len,) = struct.unpack(">H", tunnel.need(2))
        meta = tunnel.need(meta_len)
        status, option = meta[2], meta[3]
        data = b""
        if option & 1:
            (n,) = struct.unpack(">H", tunnel.need(2))
            data = tunnel.need(n) if n else b""
        if status == 3:
            return
        if status not in (1, 2) or len(meta) < 5 or meta[4] != 2:
            continue
        address = meta[5:] if status == 2 else meta[5:-8]  # a "new" frame ends with the global id
        print(f"XUDP status={status} global_id={meta[-8:].hex() if status == 1 else ''}", flush=True)
        reply = struct.pack(">HBBB", 0, 2, 1, 2) + address
        tunnel.send(struct.pack(">H", len(reply)) + reply + struct.pack(">H", len(data)) + data)


def connection(args, sock):
    try:
        with sock:
            auth_key, reader, writer = handshake(args, sock)
            if auth_key is None:
                return
            serve_vless(args, Tunnel(sock, reader, writer))
    except (EOFError, OSError, ValueError, IndexError, struct.error):
        pass
    except Exception as e:  # keep serving the next connection
        print(f"ERROR {type(e).__name__}: {e}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    # Keys are base64url: one may begin with "-", so callers pass it as --private-key=KEY.
    parser.add_argument("--private-key", required=True)
    parser.add_argument("--short-id", required=True)
    parser.add_argument("--uuid", required=True)
    parser.add_argument("--suite", default="1301")
    parser.add_argument("--vision-direct", action="store_true")
    parser.add_argument("--forward", action="store_true")
    # Throughput: a TCP request (or, after the handshake, a stream whose first byte is 0xff in
    # place of the VLESS version) carries an 8-byte length and that many bytes, answered by "k".
    parser.add_argument("--sink", action="store_true")
    parser.add_argument("--listen", default="127.0.0.1:0", help="address:port")
    args = parser.parse_args()
    raw = base64.urlsafe_b64decode(args.private_key + "=" * (-len(args.private_key) % 4))
    args.private_key = x25519.X25519PrivateKey.from_private_bytes(raw)
    args.short_id = bytes.fromhex(args.short_id).ljust(8, b"\0")
    args.uuid = bytes.fromhex(args.uuid.replace("-", ""))
    args.suite = int(args.suite, 16)
    host, _, port = args.listen.rpartition(":")
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, int(port)))
    listener.listen(16)
    print(f"LISTENING {listener.getsockname()[1]}", flush=True)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=connection, args=(args, sock), daemon=True).start()


if __name__ == "__main__":
    main()
