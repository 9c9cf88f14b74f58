#!/usr/bin/env python3
"""A local stand-in for the VPN backend and its sign-in server, for tests and the demo.

One HTTPS server on 127.0.0.1 answers for both host names (the client reaches it through a
connect-to mapping of its test build) with a certificate issued by a certificate authority made
for this run. A second, plain HTTP server on 127.0.0.1 is the control channel: the request log,
fault switches and settings.

The fake is strict on purpose: PKCE S256 is checked, codes are single-use, the redirect URI must
match exactly, refresh tokens rotate, bearer tokens and device ownership are enforced, and every
reply carries a Date header. Only the Python standard library and the openssl command are used.
"""

import argparse
import base64
import email.utils
import hashlib
import json
import os
import secrets
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import ssl

CLIENT_ID = "ovrimvpn-windows"
REDIRECT_URI = "com.ovrimvpn.desktop://auth/callback"
CODE_LIFETIME = 120


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class Reply:
    def __init__(self, status, body=b"", content_type="application/json", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type
        self.headers = list(headers or [])


def json_reply(status, value, headers=None):
    return Reply(status, json.dumps(value, separators=(",", ":"), sort_keys=True), headers=headers)


def error_reply(status, word, key="code"):
    return json_reply(status, {key: word})


# ---------------------------------------------------------------------------------------------
# State


class State:
    """Everything the fake remembers; guarded by one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.settings = {
            "user": {"id": 42, "username": "demo"},  # who signs in at /oidc/authorize
            "token_lifetime": 3600,                   # "expires_in" of new tokens
            "authorize_error": None,                  # e.g. "access_denied"
            "clock": None,                            # fixed Unix seconds for Date, or real time
            "access": {},                             # user id (text) -> access word
            "pending": 0,          # "pending" connection replies per device before "ready"; -1: always
            "lease_seconds": 86400,                   # lifetime of issued leases
            "endpoint": "45.90.28.1",                 # the profile's server address (text only)
            "vless": False,                           # issue a VLESS lease with the profile
            "profile_patch": {},   # members merged into issued profiles (hostile replies)
            "vless_patch": {},     # members merged into issued VLESS leases
            "device_patch": {},    # members merged into the "device" member of connection replies
            "promos": {},          # code -> access word it grants; other codes are refused
            "update_feed": None,   # the update feed document (text); None: 404
        }
        self.codes = {}            # code -> grant record
        self.access_tokens = {}    # token -> {"user": id, "expires": unix}
        self.refresh_tokens = {}   # token -> user id; removed when rotated or revoked
        self.devices = {}          # device id -> {"user": id, "publicKey": ..., "status": ...}

    def now(self):
        fixed = self.settings.get("clock")
        return int(fixed) if fixed is not None else int(time.time())

    def issue_tokens(self, user):
        access = "at-" + secrets.token_urlsafe(32)
        refresh = "rt-" + secrets.token_urlsafe(32)
        lifetime = int(self.settings["token_lifetime"])
        self.access_tokens[access] = {"user": user, "expires": int(time.time()) + lifetime}
        self.refresh_tokens[refresh] = user
        return {"access_token": access, "refresh_token": refresh, "expires_in": lifetime,
                "token_type": "Bearer"}

    def user_of_bearer(self, headers):
        value = headers.get("Authorization")
        if value is None or not value.startswith("Bearer "):
            return None
        record = self.access_tokens.get(value[len("Bearer "):])
        if record is None or record["expires"] <= int(time.time()):
            return None
        return record["user"]


class Faults:
    """Switches that replace or delay the normal answer of one route ("METHOD /path")."""

    def __init__(self):
        self.lock = threading.Lock()
        self.queue = {}

    def add(self, fault):
        with self.lock:
            self.queue.setdefault(fault["route"], []).append(dict(fault))

    def clear(self):
        with self.lock:
            self.queue.clear()

    def take(self, route, request):
        with self.lock:
            pending = [f for f in self.queue.get(route, []) if self.applies(f, request)]
            if not pending:
                return None
            fault = pending[0]
            times = fault.get("times", 1)
            if times != -1:
                fault["times"] = times - 1
                if fault["times"] <= 0:
                    self.queue[route].remove(fault)
            return fault

    @staticmethod
    def applies(fault, request):
        # "bearer": only requests that carry this access token.
        bearer = fault.get("bearer")
        return bearer is None or request.header("Authorization") == "Bearer " + bearer


class RequestLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def add(self, entry):
        with self.lock:
            self.entries.append(entry)

    def snapshot(self):
        with self.lock:
            return list(self.entries)

    def clear(self):
        with self.lock:
            self.entries.clear()


# ---------------------------------------------------------------------------------------------
# Sign-in server routes


def unique_pairs(text):
    """The pairs of a form-encoded text as a dict; None when malformed or a key repeats."""
    try:
        pairs = urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=True)
    except ValueError:
        return None
    result = {}
    for key, value in pairs:
        if key in result:
            return None
        result[key] = value
    return result


def form_pairs(request):
    """The form body as a dict; None when it is not a form or repeats a key."""
    if request.header("Content-Type") != "application/x-www-form-urlencoded":
        return None
    try:
        return unique_pairs(request.body.decode("utf-8"))
    except UnicodeDecodeError:
        return None


def query_pairs(request):
    return unique_pairs(request.query)


def authorize(state, request):
    q = query_pairs(request)
    if q is None:
        return error_reply(400, "invalid_request", "error")
    challenge = q.get("code_challenge", "")
    valid = (q.get("response_type") == "code" and q.get("client_id") == CLIENT_ID
             and q.get("redirect_uri") == REDIRECT_URI
             and "openid" in q.get("scope", "").split(" ")
             and q.get("code_challenge_method") == "S256" and len(challenge) == 43
             and q.get("state") and q.get("nonce"))
    if not valid:
        # Never redirect to an address that was not verified.
        return error_reply(400, "invalid_request", "error")
    with state.lock:
        if state.settings["authorize_error"]:
            params = {"error": state.settings["authorize_error"], "state": q["state"]}
        else:
            code = "c-" + secrets.token_urlsafe(24)
            state.codes[code] = {"user": dict(state.settings["user"]), "challenge": challenge,
                                 "redirect_uri": q["redirect_uri"], "nonce": q["nonce"],
                                 "expires": int(time.time()) + CODE_LIFETIME}
            params = {"code": code, "state": q["state"]}
    location = REDIRECT_URI + "?" + urllib.parse.urlencode(params)
    return Reply(302, b"", "text/html", headers=[("Location", location)])


def id_token(user, nonce, now):
    header = b64url(b'{"alg":"none","typ":"JWT"}')
    claims = {"iss": "fake-sign-in", "sub": str(user), "aud": CLIENT_ID, "nonce": nonce,
              "iat": now, "exp": now + 600}
    payload = b64url(json.dumps(claims, separators=(",", ":")).encode("utf-8"))
    return header + "." + payload + "."


def token(state, request):
    if request.header("Authorization") is not None:
        return error_reply(400, "invalid_request", "error")
    form = form_pairs(request)
    if form is None or form.get("client_id") != CLIENT_ID:
        return error_reply(400, "invalid_request", "error")
    grant = form.get("grant_type")
    with state.lock:
        if grant == "authorization_code":
            if set(form) != {"grant_type", "client_id", "redirect_uri", "code", "code_verifier"}:
                return error_reply(400, "invalid_request", "error")
            record = state.codes.pop(form["code"], None)  # single use, whatever follows
            if record is None or record["expires"] <= int(time.time()):
                return error_reply(400, "invalid_grant", "error")
            if form["redirect_uri"] != record["redirect_uri"]:
                return error_reply(400, "invalid_grant", "error")
            verifier = form["code_verifier"].encode("ascii", "replace")
            if b64url(hashlib.sha256(verifier).digest()) != record["challenge"]:
                return error_reply(400, "invalid_grant", "error")
            user = record["user"]
            state.settings.setdefault("usernames", {})[str(user["id"])] = user["username"]
            reply = state.issue_tokens(user["id"])
            reply["id_token"] = id_token(user["id"], record["nonce"], int(time.time()))
            return json_reply(200, reply)
        if grant == "refresh_token":
            if set(form) != {"grant_type", "client_id", "refresh_token"}:
                return error_reply(400, "invalid_request", "error")
            user = state.refresh_tokens.pop(form["refresh_token"], None)  # rotated: one use
            if user is None:
                return error_reply(400, "invalid_grant", "error")
            return json_reply(200, state.issue_tokens(user))
    return error_reply(400, "unsupported_grant_type", "error")


def revoke(state, request):
    form = form_pairs(request)
    if form is None or form.get("client_id") != CLIENT_ID or "token" not in form:
        return error_reply(400, "invalid_request", "error")
    with state.lock:
        state.refresh_tokens.pop(form["token"], None)
        state.access_tokens.pop(form["token"], None)
    return json_reply(200, {})


def user_me(state, request):
    with state.lock:
        user = state.user_of_bearer(request.headers)
        if user is None:
            return error_reply(401, "unauthorized")
        name = state.settings.get("usernames", {}).get(str(user), "user%d" % user)
    return json_reply(200, {"id": user, "username": name})


# ---------------------------------------------------------------------------------------------
# Backend routes (all behind the bearer token)


def backend_body(request):
    if request.header("Content-Type") != "application/json":
        return None
    try:
        value = json.loads(request.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def device_object(state, device_id, record):
    return {"id": device_id, "subject": str(record["user"]), "status": record["status"],
            "leaseExpiresAt": record.get("leaseExpiresAt", state.now() + 86400)}


def exact_body(request, members):
    """The JSON object body when it holds exactly these members, each text; None otherwise."""
    if request.header("Content-Type") != "application/json":
        return None
    try:
        pairs = json.loads(request.body.decode("utf-8"), object_pairs_hook=lambda p: p)
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(pairs, list) or [k for k, _ in pairs] != sorted(members):
        return None
    body = dict(pairs)
    return body if all(isinstance(v, str) for v in body.values()) else None


def valid_key_text(text):
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError:
        return False
    return len(text) == 44 and len(raw) == 32


def issued_profile(state, device_id, record):
    """A WireGuard profile (and maybe a VLESS lease) for the device, with a fresh lease."""
    lease = state.now() + int(state.settings["lease_seconds"])
    record["leaseExpiresAt"] = lease
    record["revision"] = record.get("revision", 0) + 1
    profile = {
        "deviceID": device_id, "revision": record["revision"],
        "serverPublicKey": base64.b64encode(hashlib.sha256(b"server").digest()).decode(),
        "endpointAddress": state.settings["endpoint"], "endpointPort": 51820,
        "ipv4Address": "10.64.0.%d" % (2 + len(state.devices) % 250),
        "ipv6Address": "fd00:64::%x" % (2 + len(state.devices)),
        "dnsServers": ["10.64.0.1"], "mtu": 1420, "leaseExpiresAt": lease,
        "handshakeSeed": state.now(),
    }
    profile.update(state.settings["profile_patch"])
    vless = None
    if state.settings["vless"]:
        vless = {
            "serverAddress": state.settings["endpoint"], "serverPort": 443,
            "serverName": "cdn.example.com",
            "publicKey": b64url(hashlib.sha256(b"reality").digest()), "shortId": "0a1b",
            "uuid": "6f1d1c0e-2b7a-4c55-9d3e-8a7b6c5d4e3f", "flow": "xtls-rprx-vision",
            "fingerprint": "chrome", "leaseExpiresAt": lease,
        }
        vless.update(state.settings["vless_patch"])
    return profile, vless


def connection_reply(state, device_id, record):
    """"pending" while the device still has pending replies to give, else "ready"."""
    device = dict(device_object(state, device_id, record), **state.settings["device_patch"])
    if record["status"] != "active":
        return json_reply(200, {"device": device, "state": "ready"})
    limit = int(state.settings["pending"])
    record["pending_given"] = record.get("pending_given", 0)
    if limit < 0 or record["pending_given"] < limit:
        record["pending_given"] += 1
        return json_reply(200, {"device": device, "state": "pending"})
    profile, vless = issued_profile(state, device_id, record)
    device = dict(device_object(state, device_id, record), **state.settings["device_patch"])
    reply = {"device": device, "state": "ready", "profile": profile}
    if vless is not None:
        reply["vless"] = vless
    return json_reply(200, reply)


def account(state, request, user):
    access = state.settings["access"].get(str(user), "active")
    return json_reply(200, {"subject": str(user), "access": access, "grantExpiresAt": None,
                            "deviceLimit": 5})


def devices(state, request, user):
    mine = [dict(device_object(state, d, r), name=r.get("name", "Windows PC"),
                 enforcement="active", lastHandshakeAt=None)
            for d, r in sorted(state.devices.items()) if r["user"] == user]
    return json_reply(200, mine)


REGISTRATION = ["appVersion", "deviceID", "name", "platform", "publicKey"]


def register_device(state, request, user):
    body = exact_body(request, REGISTRATION)
    if (body is None or body["appVersion"] != "0.4.5" or body["platform"] != "windows"
            or body["name"] != "Windows PC" or not valid_key_text(body["publicKey"])
            or body["deviceID"] != body["deviceID"].lower()):
        return error_reply(400, "invalid_request")
    record = state.devices.get(body["deviceID"])
    if record is not None and record["user"] != user:
        return error_reply(403, "forbidden", "reason")
    if record is not None and record["publicKey"] != body["publicKey"]:
        return error_reply(409, "conflict", "reason")  # the same id must keep its key
    if record is None:
        record = {"user": user, "status": "active", "publicKey": body["publicKey"],
                  "name": body["name"]}
        state.devices[body["deviceID"]] = record
    device = dict(device_object(state, body["deviceID"], record), **state.settings["device_patch"])
    return json_reply(200, {"device": device, "state": "pending"})


def owned_device(state, request, user):
    body = exact_body(request, ["deviceID"])
    if body is None:
        return None, error_reply(400, "invalid_request")
    record = state.devices.get(body["deviceID"])
    if record is None or record["user"] != user:
        return None, error_reply(404, "not_found")
    return (body["deviceID"], record), None


def revoke_device(state, request, user):
    found, refusal = owned_device(state, request, user)
    if refusal:
        return refusal
    device_id, record = found
    record["status"] = "revoked"
    return json_reply(200, {"id": device_id, "subject": str(user), "status": "revoked"})


def connection(state, request, user):
    found, refusal = owned_device(state, request, user)
    if refusal:
        return refusal
    return connection_reply(state, *found)


def redeem_promo(state, request, user):
    body = exact_body(request, ["code"])
    if body is None:
        return error_reply(400, "invalid_request")
    granted = state.settings["promos"].get(body["code"])
    if granted is None:
        return error_reply(400, "promo_expired", "reason")
    state.settings["access"][str(user)] = granted
    return account(state, request, user)


def sites(state, request, user):
    return json_reply(200, {"revision": 1, "domains": [], "hosts": []})


def diagnostics(state, request, user):
    return json_reply(200, {"accepted": True})


def update_feed(state, request):
    document = state.settings["update_feed"]
    if document is None:
        return error_reply(404, "not_found")
    return Reply(200, document)


# The route table: (method, path) -> (which host serves it, handler, needs a bearer token).
ROUTES = {
    ("GET", "/oidc/authorize"): ("signin", authorize, False),
    ("POST", "/oidc/token"): ("signin", token, False),
    ("POST", "/oidc/revoke"): ("signin", revoke, False),
    ("GET", "/user/me"): ("signin", user_me, False),
    ("GET", "/client/account"): ("backend", account, True),
    ("GET", "/client/devices"): ("backend", devices, True),
    ("POST", "/client/device"): ("backend", register_device, True),
    ("POST", "/client/connection"): ("backend", connection, True),
    ("POST", "/client/renew"): ("backend", connection, True),
    ("POST", "/client/revoke"): ("backend", revoke_device, True),
    ("POST", "/client/promo/redeem"): ("backend", redeem_promo, True),
    ("GET", "/client/sites"): ("backend", sites, True),
    ("POST", "/client/diagnostics"): ("backend", diagnostics, True),
    ("GET", "/releases/ovrimvpn/updates/stable/windows.json"): ("updates", update_feed, False),
}


# ---------------------------------------------------------------------------------------------
# HTTP plumbing


class Request:
    def __init__(self, method, host, path, query, headers, raw_headers, body):
        self.method, self.host, self.path, self.query = method, host, path, query
        self.headers, self.raw_headers, self.body = headers, raw_headers, body

    def header(self, name):
        return self.headers.get(name)


class FakeHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake"
    sys_version = ""

    def log_message(self, fmt, *args):  # the request log is ours; keep stderr quiet
        pass

    def send_response(self, code, message=None):
        # Only the status line: the Date header is the fake's own (its clock, or a fault's text).
        self.send_response_only(code, message)

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def read_request(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length else b""
        target = urllib.parse.urlsplit(self.path)
        host = (self.headers.get("Host") or "").split(":")[0]
        raw = [[k, v] for k, v in self.headers.items()]
        return Request(self.command, host, target.path, target.query, self.headers, raw, body)

    def serve(self):
        fake = self.server.fake
        request = self.read_request()
        fake.log.add({"method": request.method, "host": request.host, "path": request.path,
                      "query": request.query, "headers": request.raw_headers,
                      "body": request.body.decode("latin-1")})
        route = "%s %s" % (request.method, request.path)
        fault = fake.faults.take(route, request)
        if fault and fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        if fault and fault.get("drop"):
            self.close_connection = True  # no answer at all
            return
        if fault and "status" in fault:
            self.send_fault(fault)
            return
        self.send(self.dispatch(fake, request), fault)

    def dispatch(self, fake, request):
        entry = ROUTES.get((request.method, request.path))
        if entry is None:
            return error_reply(404, "not_found")
        which, handler, needs_bearer = entry
        if request.host != fake.hosts[which]:
            return error_reply(421, "invalid_request")
        if not needs_bearer:
            return handler(fake.state, request)
        with fake.state.lock:
            user = fake.state.user_of_bearer(request.headers)
            if user is None:
                return error_reply(401, "unauthorized")
            return handler(fake.state, request, user)

    def date_header(self, fault):
        if fault and "date" in fault:
            return fault["date"]
        return email.utils.formatdate(self.server.fake.state.now(), usegmt=True)

    def send(self, reply, fault=None):
        self.send_response(reply.status)
        date = self.date_header(fault)
        if date is not None:
            self.send_header("Date", date)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        for name, value in reply.headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(reply.body)

    def send_fault(self, fault):
        body = fault.get("body", "").encode("utf-8")
        if fault.get("body_size"):
            body = (body * (fault["body_size"] // max(len(body), 1) + 1))[:fault["body_size"]]
            if not body:
                body = b" " * fault["body_size"]
        self.send_response(fault["status"])
        date = self.date_header(fault)
        if date is not None:
            self.send_header("Date", date)
        content_type = fault.get("content_type", "application/json")
        if content_type is not None:  # null: no Content-Type at all
            self.send_header("Content-Type", content_type)
        headers = fault.get("headers", [])
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(name, value)
        # "truncate": announce the whole body, send part of it and close the connection.
        sent = body[:len(body) // 2] if fault.get("truncate") else body
        self.send_header("Content-Length", str(len(body)))
        if fault.get("truncate"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(sent)


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        fake = self.server.fake
        if self.path == "/log":
            self.answer(200, fake.log.snapshot())
        elif self.path == "/state":
            with fake.state.lock:
                self.answer(200, {"codes": len(fake.state.codes),
                                  "refresh_tokens": len(fake.state.refresh_tokens),
                                  "access_tokens": len(fake.state.access_tokens),
                                  "devices": sorted(fake.state.devices)})
        else:
            self.answer(404, {"error": "no such control"})

    def do_POST(self):
        fake = self.server.fake
        length = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self.answer(400, {"error": "not JSON"})
            return
        if self.path == "/log/clear":
            fake.log.clear()
        elif self.path == "/faults":
            fake.faults.add(body)
        elif self.path == "/faults/clear":
            fake.faults.clear()
        elif self.path == "/settings":
            with fake.state.lock:
                fake.state.settings.update(body)
        elif self.path == "/devices/status":
            with fake.state.lock:
                record = fake.state.devices.get(body.get("id"))
                if record is not None:
                    record["status"] = body.get("status", "revoked")
        elif self.path == "/reset":
            with fake.state.lock:
                fake.state.reset()
            fake.faults.clear()
            fake.log.clear()
        else:
            self.answer(404, {"error": "no such control"})
            return
        self.answer(200, {})

    def answer(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Fake:
    def __init__(self, hosts):
        self.hosts = hosts
        self.state = State()
        self.faults = Faults()
        self.log = RequestLog()


def make_pki(folder, names):
    """A certificate authority for this run and a server certificate for `names`."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    p = lambda name: os.path.join(folder, name)
    run("req", "-x509", "-days", "2", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"),
        "-subj", "/CN=Fake Backend Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(p("server.ext"), "w") as ext:
        ext.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n" % ",".join("DNS:" + n for n in names))
    run("req", "-new", *ec, "-keyout", p("server.key"), "-out", p("server.csr"),
        "-subj", "/CN=" + names[0])
    run("x509", "-req", "-days", "2", "-in", p("server.csr"), "-CA", p("ca.pem"),
        "-CAkey", p("ca.key"), "-CAcreateserial", "-extfile", p("server.ext"),
        "-out", p("server.pem"))
    os.chmod(p("ca.key"), 0o600)
    os.chmod(p("server.key"), 0o600)
    return p("ca.pem"), p("server.pem"), p("server.key")


def serve_forever(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--state-dir", required=True, help="folder for the CA and ready.json")
    parser.add_argument("--backend-host", default="api.ovrimvpn.com")
    parser.add_argument("--signin-host", default="login.ovrimvpn.com")
    parser.add_argument("--updates-host", default="updates.ovrimvpn.com")
    args = parser.parse_args()

    os.makedirs(args.state_dir, exist_ok=True)
    ca, cert, key = make_pki(args.state_dir,
                             [args.backend_host, args.signin_host, args.updates_host])
    fake = Fake({"backend": args.backend_host, "signin": args.signin_host,
                 "updates": args.updates_host})

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    https = ThreadingHTTPServer(("127.0.0.1", 0), FakeHandler)
    https.daemon_threads = True
    https.socket = context.wrap_socket(https.socket, server_side=True)
    https.fake = fake
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    control.fake = fake
    serve_forever(https)
    serve_forever(control)

    ready = {"port": https.server_address[1], "control_port": control.server_address[1],
             "ca_file": ca, "backend_host": args.backend_host, "signin_host": args.signin_host,
             "updates_host": args.updates_host}
    temporary = os.path.join(args.state_dir, "ready.json.tmp")
    with open(temporary, "w") as out:
        json.dump(ready, out)
    os.replace(temporary, os.path.join(args.state_dir, "ready.json"))
    print(json.dumps(ready), flush=True)
    # Ends with its parent, so a test that dies leaves no server behind.
    parent = os.getppid()
    try:
        while os.getppid() == parent:
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
