"""A scripted LDAP directory controller, written from the protocol's description (RFC 4511, filters after
RFC 4515, the SASL GSSAPI mechanism after RFC 4752): bind by SASL GSSAPI through the system's GSSAPI
library (the service keys from a keytab, no security layer offered), search, unbind. It evaluates the
filters it gets over scripted users and nested groups, the in-chain rule 1.2.840.113556.1.4.1941
included, and records their texts.

    dc = ScriptedLdap("127.0.0.1", port, keytab, users={dn: {"sAMAccountName": "alice", "memberOf": [g]}},
                      groups={g: [parent group dn, ...]})
    ... dc.filters (each search's filter text), dc.binds (the principal of each bind), dc.connections ...
    dc.mode = SILENT     # accepts connections and reads, never answers
    dc.mode = 50         # answers every search with that result code
    dc.bind_refusal = 49 # answers every bind with that result code
    dc.close()
"""
import ctypes
import socket
import threading

import harness
from tools import gss

ANSWER = "answer"
SILENT = "silent"
IN_CHAIN = "1.2.840.113556.1.4.1941"


# ---- BER, as much as LDAP needs ----

def _length(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def tlv(tag, content):
    return bytes([tag]) + _length(len(content)) + content


def integer(value, tag=0x02):
    return tlv(tag, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def octets(value, tag=0x04):
    return tlv(tag, value if isinstance(value, bytes) else value.encode())


def parse(data, pos=0):
    """(tag, content, position after it) of the element at pos."""
    tag = data[pos]
    n = data[pos + 1]
    pos += 2
    if n & 0x80:
        count = n & 0x7f
        n = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, data[pos:pos + n], pos + n


def elements(data):
    out, pos = [], 0
    while pos < len(data):
        tag, content, pos = parse(data, pos)
        out.append((tag, content))
    return out


def whole_element(buffer):
    """The length of the first whole element in buffer, or None while it is not all there."""
    if len(buffer) < 2:
        return None
    n = buffer[1]
    head = 2
    if n & 0x80:
        count = n & 0x7f
        if len(buffer) < 2 + count:
            return None
        n = int.from_bytes(buffer[2:2 + count], "big")
        head += count
    return head + n if len(buffer) >= head + n else None


# ---- Filters ----

def escape(value):
    out = ""
    for ch in value:
        out += "\\%02x" % ord(ch) if ch in "\0()*\\" else ch
    return out


def _text(raw):
    return raw.decode("utf-8", errors="replace")


class Filter:
    """A decoded search filter: its text (RFC 4515) and whether an entry matches."""

    def __init__(self, tag, content):
        self.tag = tag
        if tag in (0xa0, 0xa1):
            self.parts = [Filter(t, c) for t, c in elements(content)]
        elif tag == 0xa2:
            (inner,) = elements(content)
            self.parts = [Filter(*inner)]
        elif tag in (0xa3, 0xa5, 0xa6, 0xa8):
            (_, attr), (_, value) = elements(content)
            self.attr, self.value = _text(attr), _text(value)
        elif tag == 0x87:
            self.attr = _text(content)
        elif tag == 0xa4:
            (_, attr), (_, subs) = elements(content)
            self.attr, self.subs = _text(attr), [(t & 0x1f, _text(c)) for t, c in elements(subs)]
        elif tag == 0xa9:
            fields = {t & 0x1f: c for t, c in elements(content)}
            self.rule = _text(fields.get(1, b""))
            self.attr = _text(fields.get(2, b""))
            self.value = _text(fields.get(3, b""))
            self.dn_attributes = fields.get(4, b"\0") != b"\0"
        else:
            raise ValueError("filter choice %#x" % tag)

    def text(self):
        if self.tag in (0xa0, 0xa1, 0xa2):
            return "(" + "&|!"[self.tag - 0xa0] + "".join(p.text() for p in self.parts) + ")"
        if self.tag == 0x87:
            return "(%s=*)" % self.attr
        if self.tag == 0xa4:
            initial = "".join(escape(v) for k, v in self.subs if k == 0)
            middle = "".join("*" + escape(v) for k, v in self.subs if k == 1)
            final = "".join(escape(v) for k, v in self.subs if k == 2)
            return "(%s=%s%s*%s)" % (self.attr, initial, middle, final)
        if self.tag == 0xa9:
            return "(%s%s%s:=%s)" % (self.attr, ":dn" if self.dn_attributes else "",
                                     ":" + self.rule if self.rule else "", escape(self.value))
        return "(%s%s%s)" % (self.attr, {0xa3: "=", 0xa5: ">=", 0xa6: "<=", 0xa8: "~="}[self.tag],
                             escape(self.value))

    def matches(self, entry, directory):
        if self.tag == 0xa0:
            return all(p.matches(entry, directory) for p in self.parts)
        if self.tag == 0xa1:
            return any(p.matches(entry, directory) for p in self.parts)
        if self.tag == 0xa2:
            return not self.parts[0].matches(entry, directory)
        values = [v.lower() for v in entry.get(self.attr.lower(), [])]
        if self.tag == 0x87:
            return bool(values)
        if self.tag == 0xa4:
            return False  # no look-up of the proxy asks for a substring
        if self.tag == 0xa9:
            if self.rule == IN_CHAIN:
                return self.value.lower() in directory.chain(values)
            if self.rule:
                return False
        if self.tag in (0xa3, 0xa8, 0xa9):
            return self.value.lower() in values
        return False


class Directory:
    """Users (dn: attributes, memberOf the groups they belong to directly) and groups (dn: the groups
    that group belongs to)."""

    def __init__(self, users, groups):
        self.users = {dn: {k.lower(): [str(x) for x in (v if isinstance(v, list) else [v])] for k, v in attrs.items()}
                      for dn, attrs in users.items()}
        self.groups = {dn.lower(): [p.lower() for p in parents] for dn, parents in groups.items()}

    def chain(self, direct):
        """Every group reached from the direct ones through their own memberships."""
        seen, todo = set(), list(direct)
        while todo:
            g = todo.pop()
            if g not in seen:
                seen.add(g)
                todo += self.groups.get(g, [])
        return seen


# ---- The controller ----

def result(code, op_tag, extra=b""):
    return tlv(op_tag, integer(code, 0x0a) + octets("") + octets("") + extra)


class ScriptedLdap(harness.LoopbackOrigin):

    def __init__(self, address, port, keytab, users=None, groups=None):
        self.directory = Directory(users or {}, groups or {})
        self.keytab = keytab
        self.mode = ANSWER
        self.bind_refusal = 0
        self.filters = []
        self.binds = []
        self.connections = 0
        self.lock = threading.Lock()
        self.lib = gss.Library()
        self.open = []
        super().__init__(address=address, port=port)

    def close(self):
        super().close()
        for conn in self.open:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def accepted(self, conn):
        with self.lock:
            self.connections += 1
            self.open.append(conn)

    def handle(self, conn):
        session = _Session(self)
        buffer = b""
        try:
            while True:
                n = whole_element(buffer)
                if n is None:
                    part = conn.recv(65536)
                    if not part:
                        return
                    buffer += part
                    continue
                message, buffer = buffer[:n], buffer[n:]
                if self.mode == SILENT:
                    continue
                answer = session.answer(message)
                if answer is None:
                    return
                conn.sendall(answer)
        except OSError:
            return
        finally:
            session.release()
            conn.close()


class _Session:
    """One connection: its GSSAPI context and what a message gets back."""

    def __init__(self, server):
        self.server = server
        self.lib = server.lib
        self.ctx = ctypes.c_void_p()
        self.cred = ctypes.c_void_p()
        self.client = ""
        self.state = "context"

    def release(self):
        minor = ctypes.c_uint32()
        if self.ctx:
            self.lib.gss_delete_sec_context(ctypes.byref(minor), ctypes.byref(self.ctx), None)
        if self.cred:
            self.lib.gss_release_cred(ctypes.byref(minor), ctypes.byref(self.cred))

    def answer(self, message):
        """The bytes sent back for one LDAPMessage; None ends the connection."""
        _, body, _ = parse(message)
        (_, msgid), (op, content), *_ = elements(body)
        reply = lambda op_bytes: tlv(0x30, integer(int.from_bytes(msgid, "big", signed=True)) + op_bytes)
        if op == 0x42:  # unbind
            return None
        if op == 0x60:
            return reply(self.bind(content))
        if op == 0x63:
            return b"".join(reply(part) for part in self.search(content))
        return reply(result(2, 0x65))  # protocolError, for anything else

    # -- bind: SASL GSSAPI only --

    def bind(self, content):
        if self.server.bind_refusal:
            return result(self.server.bind_refusal, 0x61)
        _, _, (tag, auth) = elements(content)
        if tag != 0xa3:
            return result(7, 0x61)  # authMethodNotSupported
        fields = elements(auth)
        if fields[0][1] != b"GSSAPI":
            return result(7, 0x61)
        token = fields[1][1] if len(fields) > 1 else b""
        minor = ctypes.c_uint32()
        if self.state == "context":
            if not self.cred and not self._acquire():
                return result(80, 0x61)
            inp, keep = gss.into(token)
            out = gss.Buffer(0, None)
            name = ctypes.c_void_p()
            major = self.lib.gss_accept_sec_context(
                ctypes.byref(minor), ctypes.byref(self.ctx), self.cred, ctypes.byref(inp), None, ctypes.byref(name),
                None, ctypes.byref(out), None, None, None)
            if gss.failed(major):
                return result(49, 0x61)  # invalidCredentials
            answer = self.lib.taken(out)
            if major == gss.GSS_S_CONTINUE_NEEDED:
                return result(14, 0x61, octets(answer, 0x87))
            self.client = self.lib.display(name)
            self.lib.gss_release_name(ctypes.byref(minor), ctypes.byref(name))
            if answer:
                self.state = "offer"
                return result(14, 0x61, octets(answer, 0x87))
            self.state = "offer"
        if self.state == "offer":
            # Security layers offered: none (bit 1), and so no buffer size.
            self.state = "choice"
            return result(14, 0x61, octets(self._wrap(b"\x01\x00\x00\x00"), 0x87))
        choice = self._unwrap(token)
        if choice is None or not choice or choice[0] != 1:
            return result(49, 0x61)
        self.state = "bound"
        with self.server.lock:
            self.server.binds.append(self.client)
        return result(0, 0x61)

    def _acquire(self):
        minor = ctypes.c_uint32()
        element = gss.KeyValue(b"keytab", self.server.keytab.encode())
        store = gss.KeyValueSet(1, ctypes.pointer(element))
        major = self.lib.gss_acquire_cred_from(
            ctypes.byref(minor), None, ctypes.c_uint32(gss.GSS_C_INDEFINITE), None, ctypes.c_int(gss.GSS_C_ACCEPT),
            ctypes.byref(store), ctypes.byref(self.cred), None, None)
        return not gss.failed(major)

    def _wrap(self, data):
        minor = ctypes.c_uint32()
        inp, keep = gss.into(data)
        out = gss.Buffer(0, None)
        if gss.failed(self.lib.gss_wrap(ctypes.byref(minor), self.ctx, 0, 0, ctypes.byref(inp), None,
                                        ctypes.byref(out))):
            return b""
        return self.lib.taken(out)

    def _unwrap(self, data):
        minor = ctypes.c_uint32()
        inp, keep = gss.into(data)
        out = gss.Buffer(0, None)
        if gss.failed(self.lib.gss_unwrap(ctypes.byref(minor), self.ctx, ctypes.byref(inp), ctypes.byref(out), None,
                                          None)):
            return None
        return self.lib.taken(out)

    # -- search --

    def search(self, content):
        fields = elements(content)
        if self.state != "bound":
            return [result(50, 0x65)]  # insufficientAccessRights
        what = Filter(*fields[6])
        wanted = [_text(c).lower() for _, c in elements(fields[7][1])]
        with self.server.lock:
            self.server.filters.append(what.text())
        if isinstance(self.server.mode, int):
            return [result(self.server.mode, 0x65)]
        parts = []
        for dn, entry in self.server.directory.users.items():
            if what.matches(entry, self.server.directory):
                attrs = b"".join(tlv(0x30, octets(name) + tlv(0x31, b"".join(octets(v) for v in entry[name])))
                                 for name in wanted if name in entry)
                parts.append(tlv(0x64, octets(dn) + tlv(0x30, attrs)))
        return parts + [result(0, 0x65)]
