"""Directory groups through the running ostranyd: after Basic or Negotiate authentication a user in a
policy's group gets that policy, its reason the group's name, and anyone else the next match. The
directory is a throw-away slapd (mdb, the memberof overlay, a small schema for the directory's user
attributes, SASL GSSAPI against the test realm) started in the foreground on a free loopback port, or,
for what slapd cannot do (the in-chain rule, a controller that never answers, error answers), the
scripted controller of tools/ldap_scripted.py."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import test_authentication
import test_policies
from tools import ldap_scripted

BASE = "dc=ostrany,dc=test"
STAFF = "cn=staff,ou=groups," + BASE
BUILDERS = "cn=builders,ou=groups," + BASE
# A group whose name holds every byte a filter value escapes; in the DN "\5c" is the backslash.
ODD_GROUP = "cn=a(b)*c\\5cd,ou=groups," + BASE
ODD_USER = "o(d)d*u\\ser"
PASSWORDS = {"alice": "wonderland", "bob": "builder", ODD_USER: "odd-one", "al*": "wildcard", "carol": "outsider"}

SCHEMA = """\
attributetype ( 2.25.3128.1 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 2.25.3128.2 NAME 'userPrincipalName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 2.25.3128.3 NAME 'primaryGroupID' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
objectclass ( 2.25.3128.4 NAME 'directoryUser' SUP top AUXILIARY
  MAY ( sAMAccountName $ userPrincipalName $ primaryGroupID ) )
"""


def person(cn, sam, primary_group, principal=None):
    return ("dn: cn=%s,ou=people,%s\nobjectClass: person\nobjectClass: directoryUser\ncn: %s\nsn: %s\n"
            "sAMAccountName: %s\nprimaryGroupID: %s\n%s\n"
            % (cn, BASE, cn, cn, sam, primary_group, "userPrincipalName: %s\n" % principal if principal else ""))


def group_entry(dn, cn, *members):
    return "dn: %s\nobjectClass: groupOfNames\ncn: %s\n%s\n" % (dn, cn, "".join("member: %s\n" % m for m in members))


def people(cn):
    return "cn=%s,ou=people,%s" % (cn, BASE)


DIRECTORY = (
    "dn: %s\nobjectClass: dcObject\nobjectClass: organization\no: test\ndc: ostrany\n\n" % BASE
    + "dn: ou=people,%s\nobjectClass: organizationalUnit\nou: people\n\n" % BASE
    + "dn: ou=services,%s\nobjectClass: organizationalUnit\nou: services\n\n" % BASE
    + "dn: ou=groups,%s\nobjectClass: organizationalUnit\nou: groups\n\n" % BASE
    + person("alice", "alice", 513, "alice@ostrany.test")
    + person("bob", "bob", 1108)
    + person("odd", ODD_USER, 513)
    + person("carol", "carol", 513, "carol@ostrany.test")
    + group_entry(STAFF, "staff", people("alice"))
    + group_entry(BUILDERS, "builders", people("nobody"))
    + group_entry(ODD_GROUP, "a(b)*c\\5cd", people("odd")))


class Slapd:
    """slapd in the foreground on a free port of 127.0.0.1 and ::1, its configuration in a temporary
    folder; the service keys of ldap/localhost from the realm. It maps the proxy's principal and the
    bind user to DNs that may read the directory; nobody else reads anything."""

    def __init__(self, realm):
        self.proc = None
        self.skip_reason = None
        self.failure = None
        if not os.access("/usr/sbin/slapd", os.X_OK) or shutil.which("ldapadd") is None:
            self.skip_reason = "slapd or ldap-utils is not installed (scripts/install-deps)"
            return
        self.dir = tempfile.mkdtemp(prefix="ostrany-slapd-")
        d = lambda name: os.path.join(self.dir, name)
        os.mkdir(d("db"))
        with open(d("test.schema"), "w") as f:
            f.write(SCHEMA)
        admin_password = base64.b64encode(os.urandom(12)).decode()
        with open(d("slapd.conf"), "w") as f:
            f.write("include /etc/ldap/schema/core.schema\ninclude %s\npidfile %s\n"
                    "modulepath /usr/lib/ldap\nmoduleload back_mdb\nmoduleload memberof\n"
                    "sasl-host localhost\n"
                    'authz-regexp "^uid=([^,]+)(,cn=[^,]+)?,cn=gssapi,cn=auth$" "cn=$1,ou=services,%s"\n'
                    'database mdb\nsuffix "%s"\nrootdn "cn=admin,%s"\nrootpw %s\ndirectory %s\n'
                    "overlay memberof\n"
                    'access to * by dn.exact="cn=proxy,ou=services,%s" read '
                    'by dn.exact="cn=searcher,ou=services,%s" read by * none\n'
                    % (d("test.schema"), d("slapd.pid"), BASE, BASE, BASE, admin_password, d("db"), BASE, BASE))
        self.port = harness.free_port()
        env = dict(realm.env, KRB5_KTNAME="FILE:" + realm.path("ldap.keytab"))
        self.proc = subprocess.Popen(
            ["/usr/sbin/slapd", "-f", d("slapd.conf"), "-d", "0",
             "-h", "ldap://127.0.0.1:%d/ ldap://[::1]:%d/" % (self.port, self.port)],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The entries go in through the running server, so the memberof overlay fills memberOf.
        for _ in range(100):
            if self.proc.poll() is not None:
                err = self.proc.stderr.read().decode(errors="replace").strip().splitlines()
                self.skip_reason = ("slapd did not start (confined or refused its configuration): %s"
                                    % (err[-1] if err else "no message"))
                self.proc = None
                return
            add = subprocess.run(["ldapadd", "-x", "-H", "ldap://127.0.0.1:%d" % self.port, "-D", "cn=admin," + BASE,
                                  "-w", admin_password], input=DIRECTORY.encode(), capture_output=True)
            if add.returncode == 0:
                return
            if add.returncode != 255:  # 255: not listening yet
                self.failure = "cannot fill the test directory: " + add.stderr.decode(errors="replace")
                return
            time.sleep(0.1)
        self.failure = "slapd did not listen on port %d" % self.port

    def close(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
        if getattr(self, "dir", None):
            shutil.rmtree(self.dir, ignore_errors=True)


realm = None
slapd = None


def setUpModule():
    global realm, slapd
    realm = harness.TestRealm()
    if realm.skip_reason or realm.failure:
        return
    if not (realm.add_principal("ldap/localhost", keytab="ldap.keytab")
            and realm.add_principal("ldap/127.0.0.1", keytab="ldap.keytab")
            and realm.add_principal("ldap/127.0.0.2", keytab="ldap.keytab")
            and realm.add_principal("proxy", keytab="proxy.keytab")
            and realm.add_principal("carol", keytab="carol.keytab")
            and realm.add_principal("searcher", password="searcher-pass")):
        realm.failure = "cannot add the directory's principals to the test realm"
        return
    slapd = Slapd(realm)


def tearDownModule():
    if slapd:
        slapd.close()
    realm.close()


def group(name, dn, rid="1200", recursive=False):
    return {"enable": True, "name": name, "dn": dn, "sid": "S-1-5-21-1-2-3-" + rid, "rid": rid,
            "recursive": recursive}


def group_members(*groups):
    m = test_policies.members()
    m["user_group"] = list(groups)
    return m


class DirectoryTest(test_policies.PolicyTest):
    """A proxy whose policies name directory groups; its directory settings point at the controllers."""

    def setUp(self):
        super().setUp()
        realm.usable(self)
        # The daemon's realm, its own principal from a client keytab, and a credentials and replay cache
        # of its own.
        self.env.update(KRB5_CONFIG=realm.env["KRB5_CONFIG"], KRB5_KTNAME=realm.env["KRB5_KTNAME"],
                        KRB5_CLIENT_KTNAME="FILE:" + realm.path("proxy.keytab"), KRB5CCNAME="MEMORY:ostranyd",
                        KRB5RCACHEDIR=realm.env["KRB5RCACHEDIR"])

    def directory(self, dc1, port, dc2="", bind_user=None, bind_pass="", mode=1, base=BASE):
        auth = json.loads(self.inst.read("etc/auth.json"))
        auth["mode"] = mode
        auth["local_users_list"]["users"] = [
            {"enable": True, "name": name, "password": test_authentication.stored_digest(name, password)}
            for name, password in PASSWORDS.items()]
        ad = auth["active_directory"]
        ad.update(dc1addr=dc1, dc1port=port, dc2addr=dc2, dc2port=port, base_dn=base, search_timeout=10)
        if bind_user is not None:
            ad.update(bind_type=1, bind_user=bind_user, bind_pass=bind_pass)
            # With a bind user the proxy's own principal is never used.
            self.env.pop("KRB5_CLIENT_KTNAME", None)
        self.inst.write("etc/auth.json", json.dumps(auth))

    def start(self, args=("--console",)):
        self.proc = harness.start_ostranyd(self.env, list(args))
        self.addCleanup(self.stop_daemon)
        self.starts = getattr(self, "starts", 0) + 1
        # Generous: on a loaded machine building the filtering services can take a while.
        self.assertTrue(self.inst.wait_for_log(harness.CREATED, timeout=60, count=self.starts), self.inst.daemon_log())

    def as_user(self, name):
        """The status line of one request through the proxy after Basic authentication as name."""
        credentials = base64.b64encode(("%s:%s" % (name, PASSWORDS[name])).encode()).decode()
        return self.ask("127.0.0.1", headers=[("Proxy-Authorization", "Basic " + credentials)])[0]

    def pass_as(self, *names):
        """Asks once as each user in turn; each request must get through."""
        for name in names:
            self.assertEqual(self.as_user(name), "HTTP/1.1 200 OK", name)

    def chosen(self):
        return [(r["meta"]["user_name"], r["request"]["policy"], r["request"]["reason"]) for r in self.records()]


class SlapdGroups(DirectoryTest):

    def setUp(self):
        super().setUp()
        if slapd is None or slapd.skip_reason:
            self.skipTest(slapd.skip_reason if slapd else realm.skip_reason)
        if slapd.failure:
            self.fail(slapd.failure)
        self.write_policies([
            self.policy("staff", 3, group_members(group("Staff", STAFF, "1101"))),
            self.policy("builders", 2, group_members(group("Builders", BUILDERS, "1108"))),
            self.policy("odd", 1, group_members(group("Odd ones", ODD_GROUP, "1109"))),
            self.policy("default"),
        ])

    def test_direct_membership_primary_group_and_escaped_values_after_basic(self):
        self.directory("localhost", slapd.port)
        self.start()
        self.pass_as("alice", "bob", ODD_USER, "al*", "carol")
        # bob belongs to builders by his primary group only; "al*" is a name, not a pattern that would find
        # alice; carol is in no group.
        self.assertEqual(self.chosen(), [
            ("alice", "staff", "Staff"), ("bob", "builders", "Builders"), (ODD_USER, "odd", "Odd ones"),
            ("al*", "default", "default"), ("carol", "default", "default")])

    def test_binds_as_a_bind_user_with_and_without_a_domain(self):
        for bind_user in ("searcher@ostrany.test", "searcher"):
            with self.subTest(bind_user=bind_user):
                self.directory("localhost", slapd.port, bind_user=bind_user, bind_pass="searcher-pass")
                self.start()
                self.pass_as("alice")
                self.assertEqual(self.chosen()[-1], ("alice", "staff", "Staff"), self.inst.daemon_log()[-3000:])

    def test_a_wrong_bind_password_leaves_the_user_to_the_next_policy_and_is_never_logged(self):
        self.directory("localhost", slapd.port, bind_user="searcher@ostrany.test", bind_pass="not-the-password")
        self.start()
        self.pass_as("alice")
        self.assertEqual(self.chosen(), [("alice", "default", "default")])
        log = self.inst.daemon_log()
        self.assertIn("look-up of 'alice' on localhost:%d failed: cannot bind to LDAP host with user name "
                      "'searcher', domain 'ostrany.test' with LDAP_AUTH_NEGOTIATE, error " % slapd.port, log)
        self.assertNotIn("not-the-password", log)

    def test_the_second_controller_answers_when_the_first_is_stopped(self):
        # Nothing listens on 127.0.0.2 at the directory's port.
        self.directory("127.0.0.2", slapd.port, dc2="localhost")
        self.start()
        self.pass_as("alice", "carol")
        self.assertEqual(self.chosen(), [("alice", "staff", "Staff"), ("carol", "default", "default")])
        self.assertIn("look-up of 'alice' on 127.0.0.2:%d failed: cannot bind to LDAP host with default "
                      "credentials of this process with LDAP_AUTH_NEGOTIATE, error: -1, 'Can't contact LDAP server'"
                      % slapd.port, self.inst.daemon_log())

    def test_after_negotiate_a_member_gets_the_group_policy(self):
        self.directory("localhost", slapd.port, mode=3)
        self.start()
        for name, keytab in (("alice", "client.keytab"), ("carol", "carol.keytab")):
            self.assertTrue(realm.kinit(name, keytab))
            p = subprocess.run(["curl", "-sS", "--max-time", "20", "--proxy-negotiate", "-U", ":", "-o", "/dev/null",
                                "-w", "%{http_code}", "-x", "http://localhost:%d" % self.inst.plain_port,
                                "http://127.0.0.1:%d/page" % self.origin.port], capture_output=True, env=realm.env)
            self.assertEqual(p.stdout, b"200", p.stderr)
        self.assertEqual(self.chosen(), [("alice", "staff", "Staff"), ("carol", "default", "default")])


INNER = "cn=inner,ou=groups,dc=scripted"
OUTER = "cn=outer,ou=groups,dc=scripted"


def filter_for(name, dn, rid, recursive=False):
    """The filter the proxy sends for a user without an "@" in a group."""
    person = "(|(userPrincipalName=%s)(sAMAccountName=%s))" % (name, name)
    rule = ":1.2.840.113556.1.4.1941:" if recursive else ""
    return "(|(&%s(memberOf%s=%s))(&%s(primaryGroupId=%s)))" % (person, rule, dn, person, rid)


class ScriptedControllers(DirectoryTest):
    """Two scripted controllers on one port: 127.0.0.2 first, 127.0.0.1 second. alice belongs to inner,
    inner to outer; bob to outer directly."""

    def setUp(self):
        super().setUp()
        self.port = harness.free_port()
        users = {"cn=alice,dc=scripted": {"sAMAccountName": "alice", "memberOf": [INNER]},
                 "cn=bob,dc=scripted": {"sAMAccountName": "bob", "memberOf": [OUTER]},
                 "cn=carol,dc=scripted": {"sAMAccountName": "carol"}}
        self.dcs = []
        for address in ("127.0.0.2", "127.0.0.1"):
            dc = ldap_scripted.ScriptedLdap(address, self.port, realm.path("ldap.keytab"), users, {INNER: [OUTER]})
            self.addCleanup(dc.close)
            self.dcs.append(dc)

    def test_nesting_counts_only_with_recursive(self):
        self.directory("127.0.0.2", self.port, base="dc=scripted")
        self.write_policies([
            self.policy("flat", 2, group_members(group("Outer", OUTER, "1201"))),
            self.policy("nested", 1, group_members(group("Outer and below", OUTER, "1202", recursive=True))),
            self.policy("default"),
        ])
        self.start()
        self.pass_as("alice", "bob", "carol")
        self.assertEqual(self.chosen(), [("alice", "nested", "Outer and below"), ("bob", "flat", "Outer"),
                                         ("carol", "default", "default")], self.inst.daemon_log()[-4000:])
        first, second = self.dcs
        self.assertEqual(first.filters, [
            filter_for("alice", OUTER, "1201"), filter_for("alice", OUTER, "1202", recursive=True),
            filter_for("bob", OUTER, "1201"),
            filter_for("carol", OUTER, "1201"), filter_for("carol", OUTER, "1202", recursive=True)])
        self.assertEqual(set(first.binds), {"proxy@" + harness.REALM})
        self.assertEqual(second.connections, 0)

    def test_a_silent_first_controller_costs_one_time_out_in_its_window(self):
        first, second = self.dcs
        first.mode = ldap_scripted.SILENT
        self.directory("127.0.0.2", self.port, dc2="127.0.0.1", base="dc=scripted")
        self.write_policies([
            self.policy("nested", 1, group_members(group("Outer and below", OUTER, "1202", recursive=True))),
            self.policy("default"),
        ])
        self.start()
        # The bind is never answered: the look-up gives up after the bind time-out (well inside the
        # request's own 10 s) and the second controller answers.
        self.pass_as("alice")
        # Later users go to the second controller at once: the first is not asked again in its window.
        self.pass_as("bob")
        self.assertEqual(first.connections, 1)
        self.assertEqual(first.filters, [])
        self.assertEqual(len(second.filters), 2)
        self.assertEqual(self.chosen(), [("alice", "nested", "Outer and below"), ("bob", "nested", "Outer and below")])
        self.assertIn("look-up of 'alice' on 127.0.0.2:%d failed: cannot bind to LDAP host with default credentials "
                      "of this process with LDAP_AUTH_NEGOTIATE, error: -5, 'Timed out'" % self.port,
                      self.inst.daemon_log())

    def test_a_silent_controller_holds_up_only_the_user_it_must_answer(self):
        first, _ = self.dcs
        first.mode = ldap_scripted.SILENT
        self.directory("127.0.0.2", self.port, base="dc=scripted")
        # One I/O thread: a look-up waiting on it would hold every connection.
        network = json.loads(self.inst.read("etc/network.json"))
        network["threads"] = 1
        self.inst.write("etc/network.json", json.dumps(network))
        self.write_policies([
            self.policy("named", 2, test_policies.members(names=["bob"])),
            self.policy("nested", 1, group_members(group("Outer and below", OUTER, "1202", recursive=True))),
            self.policy("default"),
        ])
        self.start()
        statuses = {}
        waiting = threading.Thread(target=lambda: statuses.setdefault("alice", self.as_user("alice")))
        waiting.start()
        self.addCleanup(waiting.join, 30)
        deadline = time.monotonic() + 10
        while first.connections < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(first.connections, 1)
        # bob's policy needs no look-up: he is served while alice's bind waits for its time-out.
        self.pass_as("bob")
        self.assertTrue(waiting.is_alive())
        waiting.join(30)
        # The failed look-up leaves alice to the next match.
        self.assertEqual(statuses.get("alice"), "HTTP/1.1 200 OK")
        self.assertEqual(sorted(self.chosen()), [("alice", "default", "default"), ("bob", "named", "bob")])

    def test_an_error_answer_leaves_the_user_to_the_next_policy(self):
        # The first controller refuses every bind, so it is skipped in its window; the second answers every
        # search with an error.
        first, second = self.dcs
        first.bind_refusal = 49  # invalidCredentials
        second.mode = 50  # insufficientAccessRights
        self.directory("127.0.0.2", self.port, dc2="127.0.0.1", base="dc=scripted")
        self.write_policies([
            self.policy("nested", 2, group_members(group("Outer and below", OUTER, "1202", recursive=True))),
            self.policy("named", 1, test_policies.members(names=["alice"])),
            self.policy("default"),
        ])
        self.start()
        self.pass_as("alice", "bob")
        self.assertEqual(self.chosen(), [("alice", "named", "alice"), ("bob", "default", "default")])
        self.assertEqual(first.connections, 1)
        self.assertEqual(second.filters, [filter_for("alice", OUTER, "1202", recursive=True),
                                          filter_for("bob", OUTER, "1202", recursive=True)])
        log = self.inst.daemon_log()
        self.assertIn("look-up of 'alice' on 127.0.0.2:%d failed: cannot bind to LDAP host with default credentials "
                      "of this process with LDAP_AUTH_NEGOTIATE, error: 49, 'Invalid credentials'" % self.port, log)
        self.assertIn("look-up of 'alice' on 127.0.0.1:%d failed: ldap::connection::perform_search - search failed "
                      "for filter '%s', error, 50, 'Insufficient access'"
                      % (self.port, filter_for("alice", OUTER, "1202", recursive=True)), log)

if __name__ == "__main__":
    unittest.main()
