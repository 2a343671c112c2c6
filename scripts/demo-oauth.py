#!/usr/bin/env python3
"""A local OAuth2 authorization server for the demo, on 127.0.0.1 only.

/authorize  approves at once (there is one demo user) and redirects to the client's
            loopback address with a code; it requires PKCE (S256), a state and a
            http://127.0.0.1:<port>/ redirect.
/token      trades a code for tokens after checking the verifier and the redirect, and
            renews the access token with the refresh token.
/introspect answers Dovecot's oauth2 passdb about a token (RFC 7662).

    demo-oauth.py PORTFILE USER CLIENT_ID    serves until killed; writes its port to PORTFILE
"""
import base64, hashlib, http.server, json, re, secrets, socketserver, sys, urllib.parse

port_file, user, client_id = sys.argv[1:4]
codes, access, refresh = {}, set(), set()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json", headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def refuse(self, status, error, why):
        self.reply(status, json.dumps({"error": error, "error_description": why}))

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path != "/authorize":
            return self.refuse(404, "not_found", "no such page")
        if q.get("response_type") != "code" or q.get("client_id") != client_id:
            return self.refuse(400, "invalid_request", "unknown client or response type")
        if not re.fullmatch(r"http://127\.0\.0\.1:\d{1,5}/", q.get("redirect_uri", "")):
            return self.refuse(400, "invalid_request", "redirect_uri must be a loopback address")
        if q.get("code_challenge_method") != "S256" or not q.get("code_challenge") or not q.get("state"):
            return self.refuse(400, "invalid_request", "PKCE (S256) and state are required")
        code = secrets.token_urlsafe(16)
        codes[code] = (q["code_challenge"], q["redirect_uri"])
        target = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q["state"]})
        self.reply(302, "", "text/plain", [("Location", target)])

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
        if self.path == "/introspect":
            active = form.get("token") in access
            return self.reply(200, json.dumps({"active": True, "username": user} if active else {"active": False}))
        if self.path != "/token":
            return self.refuse(404, "not_found", "no such endpoint")
        if form.get("client_id") != client_id:
            return self.refuse(401, "invalid_client", "unknown client")
        if form.get("grant_type") == "authorization_code":
            challenge, redirect = codes.pop(form.get("code", ""), (None, None))
            verifier = form.get("code_verifier", "").encode()
            made = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
            if challenge is None or redirect != form.get("redirect_uri") or made != challenge:
                return self.refuse(400, "invalid_grant", "code, redirect or verifier do not match")
            token = secrets.token_urlsafe(24)
            refresh.add(token)
        elif form.get("grant_type") == "refresh_token":
            token = form.get("refresh_token")
            if token not in refresh:
                return self.refuse(400, "invalid_grant", "refresh token unknown")
        else:
            return self.refuse(400, "unsupported_grant_type", "unsupported grant")
        bearer = secrets.token_urlsafe(24)
        access.add(bearer)
        self.reply(200, json.dumps({"access_token": bearer, "token_type": "Bearer", "expires_in": 3600,
                                    "refresh_token": token}))


server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
with open(port_file, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
