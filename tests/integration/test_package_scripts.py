"""The package's data-folder layout (ostrany-configure, which the postinst runs as root) against what the
services' user can plant in the folders it may write: links and odd files where files and folders are
expected. Root's run never writes, changes or chowns anything through them, names each one, finishes
the rest, and keeps an administrator's owners and modes. Installed with `cmake --install` into a
temporary root; the services' user is nobody.

Then the package itself: built by cpack from this build, installed, upgraded and purged by dpkg in a
private mount namespace whose system folders are overlays, so nothing of it reaches the machine; what
changed is read from the overlays' upper folders afterwards."""
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness

USER = "nobody"


class PackageScripts(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the package scripts run as root")
        if shutil.which("cmake") is None:
            self.skipTest("cmake is not installed (scripts/install-deps)")
        self.group, self.gid = harness.group_of_nobody()
        if self.group is None:
            self.skipTest("no group nogroup or nobody on this machine")
        self.uid = pwd.getpwnam(USER).pw_uid
        self.root = tempfile.mkdtemp(prefix="ostrany-pkg-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.programs = harness.install_programs(self, self.root)
        self.data = os.path.join(self.root, "var", "opt", "Mervoss", "Ostrany", "4.9")
        self.etc = os.path.join(self.data, "etc")
        self.var = os.path.join(self.data, "var")
        # Files of root's own elsewhere, which nothing may reach through a link.
        self.outside = os.path.join(self.root, "outside")
        os.makedirs(self.outside)

    def configure(self):
        r = subprocess.run([os.path.join(self.programs, "libexec", "ostrany-configure"), "--root", self.root,
                            "--user", USER, "--group", self.group], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=harness.scaled(120))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stderr

    def victim(self, name, mode=0o4755, text="root's own\n"):
        path = os.path.join(self.outside, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def assert_untouched(self, path, mode=0o4755, text="root's own\n"):
        st = os.lstat(path)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, mode), path)
        with open(path) as f:
            self.assertEqual(f.read(), text, path)

    def plant(self, path, target):
        """A link the services' user made."""
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
        os.symlink(target, path)
        os.lchown(path, self.uid, self.gid)

    def owner_mode(self, path):
        st = os.lstat(path)
        return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)

    def test_a_first_run_lays_out_the_folder_for_the_services_user(self):
        self.assertEqual(self.configure(), "")
        self.assertEqual(self.owner_mode(self.data), (0, self.gid, 0o750))
        for folder in (self.etc, self.var, os.path.join(self.var, "log"), os.path.join(self.var, "spool", "clamav"),
                       os.path.join(self.var, "stats")):
            self.assertEqual(self.owner_mode(folder), (self.uid, self.gid, 0o750), folder)
        for name in ("policies.json", "auth.json", "myca.pem", "secure_proxy.pem", "templates/403.html"):
            self.assertEqual(self.owner_mode(os.path.join(self.etc, name)), (self.uid, self.gid, 0o640), name)
        self.assertTrue(os.path.isfile(os.path.join(self.var, "spool", "adult", "weighted.json")))
        # Nothing of the key making is left behind.
        self.assertEqual([n for n in os.listdir(self.etc) if n.endswith(".temp")], [])

    def test_links_and_odd_files_planted_by_the_services_user_are_refused_and_the_rest_is_done(self):
        self.configure()
        # The administrator's own policies stay root's, with its mode.
        policies = os.path.join(self.etc, "policies.json")
        os.chown(policies, 0, self.gid)
        os.chmod(policies, 0o640)
        with open(policies, "w") as f:
            f.write("[]  mine")
        # A new key to make, with links at the names a key is written through.
        os.remove(os.path.join(self.etc, "secure_proxy.pem"))
        key_victim = self.victim("shadow", 0o640)
        self.plant(os.path.join(self.etc, "secure_proxy.pem.temp"), key_victim)
        # Links where the secrets and a log are, to set-uid programs of root's.
        auth_victim = self.victim("suid-auth")
        self.plant(os.path.join(self.etc, "auth.json"), auth_victim)
        log_victim = self.victim("suid-log")
        self.plant(os.path.join(self.var, "log", "ostranyd_2026-01-01.log"), log_victim)
        # A folder of the configuration replaced by a link to a folder of root's, and a FIFO where a
        # file is seeded.
        root_folder = os.path.join(self.outside, "folder")
        os.makedirs(root_folder)
        self.plant(os.path.join(self.etc, "templates"), root_folder)
        os.remove(os.path.join(self.etc, "network.json"))
        os.mkfifo(os.path.join(self.etc, "network.json"))
        # A folder the package makes in var replaced by a link.
        self.plant(os.path.join(self.var, "stats"), root_folder)

        said = self.configure()

        self.assert_untouched(key_victim, 0o640)
        self.assert_untouched(auth_victim)
        self.assert_untouched(log_victim)
        self.assertEqual(os.listdir(root_folder), [])
        self.assertEqual(self.owner_mode(root_folder), (0, 0, 0o755))
        for rel in ("etc/auth.json", "etc/templates", "etc/network.json", "var/stats"):
            self.assertIn(os.path.join(self.data, rel) + " is", said)
        self.assertEqual(self.owner_mode(policies), (0, self.gid, 0o640))
        with open(policies) as f:
            self.assertEqual(f.read(), "[]  mine")
        # The key is made anew, a file of the services' user; the link at the old temporary name stays.
        key = os.path.join(self.etc, "secure_proxy.pem")
        self.assertEqual(self.owner_mode(key), (self.uid, self.gid, 0o640))
        with open(key) as f:
            self.assertIn("PRIVATE KEY", f.read())
        self.assertTrue(os.path.islink(os.path.join(self.etc, "secure_proxy.pem.temp")))

    def test_an_etc_folder_replaced_by_a_link_in_an_older_layout_fails_no_later_run(self):
        # The layout of an older package: the data folder itself the services' user's own, which lets it
        # replace etc and var.
        self.configure()
        os.chown(self.data, self.uid, self.gid)
        target = os.path.join(self.outside, "etc")
        os.makedirs(target)
        self.plant(self.etc, target)
        for _ in range(2):
            said = self.configure()
            self.assertIn(self.etc + " is a symbolic link, not a folder", said)
            self.assertEqual(os.listdir(target), [])
            self.assertTrue(os.path.islink(self.etc))
        # The data folder is root's again: the services' user can no longer replace what is in it.
        self.assertEqual(self.owner_mode(self.data), (0, self.gid, 0o750))

    def test_an_upgrade_keeps_owners_and_modes_and_takes_rights_from_secrets_only(self):
        self.configure()
        mine = os.path.join(self.etc, "network.json")
        os.chown(mine, 0, 0)
        os.chmod(mine, 0o644)
        auth = os.path.join(self.etc, "auth.json")
        os.chmod(auth, 0o666)
        key = os.path.join(self.etc, "myca.pem")
        os.chmod(key, 0o600)
        log = os.path.join(self.var, "log", "ostranyd_2026-01-01.log")
        with open(log, "w") as f:
            f.write("line\n")
        os.chown(log, self.uid, self.gid)
        os.chmod(log, 0o664)
        self.configure()
        self.assertEqual(self.owner_mode(mine), (0, 0, 0o644))
        self.assertEqual(self.owner_mode(auth), (self.uid, self.gid, 0o640))
        self.assertEqual(self.owner_mode(key), (self.uid, self.gid, 0o600))
        self.assertEqual(self.owner_mode(log), (self.uid, self.gid, 0o640))


# Run in the namespace: the system folders overlays whose changes land in $1/upper; the steps' results are
# printed for the test.
IN_NAMESPACE = r"""
set -u
top="$1"; deb="$2"
mount --make-rprivate /
for d in etc var opt usr run root; do
  mkdir -p "$top/upper/$d" "$top/work/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$top/upper/$d,workdir=$top/work/$d" "/$d" || exit 97
done
data=/var/opt/Mervoss/Ostrany/4.9
step() { echo "== $1"; }
step install; dpkg -i "$deb" 2>&1; echo "rc $?"
# The administrator's policies: root's, for the group to read.
chown root:ostrany $data/etc/policies.json && chmod 0640 $data/etc/policies.json
# The services' user plants links to root's files and folders.
runuser -u ostrany -- sh -c "
  rm $data/etc/secure_proxy.pem && ln -s /etc/shadow $data/etc/secure_proxy.pem.temp &&
  rm $data/etc/auth.json && ln -s /usr/bin/passwd $data/etc/auth.json &&
  rm -r $data/etc/templates && ln -s /root $data/etc/templates &&
  ln -s /usr/bin/chsh $data/var/log/ostranyd_2020-01-01.log" || echo "planting failed"
step upgrade; dpkg -i "$deb" 2>&1; echo "rc $?"
stat -c 'stat %U:%G %a %n' $data/etc/policies.json $data/etc/secure_proxy.pem
# An older layout gave the data folder itself to the user, who replaces etc by a link.
chown ostrany:ostrany $data
runuser -u ostrany -- sh -c "mv $data/etc $data/etc.old && ln -s /root $data/etc" || echo "planting failed"
step again; dpkg -i "$deb" 2>&1; echo "rc $?"
step twice; dpkg -i "$deb" 2>&1; echo "rc $?"
stat -c 'stat %U:%G %a %n' $data
step purge; dpkg --purge ostrany 2>&1; echo "rc $?"
ls -A /var/opt | sed 's/^/left /'
"""


class DebPackage(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg installs as root")
        for tool in ("cpack", "dpkg", "dpkg-deb", "unshare", "runuser"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed (scripts/install-deps package)" % tool)
        with open("/proc/filesystems") as f:
            if "overlay" not in f.read():
                self.skipTest("the kernel has no overlay file system")
        r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "ostrany"], capture_output=True, text=True)
        if "installed" in r.stdout:
            self.skipTest("a package ostrany is installed on this machine")
        self.top = tempfile.mkdtemp(prefix="ostrany-deb-")
        self.addCleanup(shutil.rmtree, self.top, True)

    def test_install_upgrade_and_purge_follow_no_link_the_services_user_planted(self):
        # This build's package as make package builds it, without the slow library dependency scan.
        out = os.path.join(self.top, "deb")
        r = subprocess.run(["cpack", "-G", "DEB", "-B", out, "-D", "CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF",
                            "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=none"], cwd=harness.BUILD_DIR, capture_output=True,
                           text=True, timeout=harness.scaled(120))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        deb = [os.path.join(out, n) for n in os.listdir(out) if n.endswith(".deb")][0]
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        self.assertNotIn("./usr/local", listing)

        r = subprocess.run(["unshare", "-m", "sh", "-c", IN_NAMESPACE, "sh", self.top, deb], capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=harness.scaled(240))
        if r.returncode == 97:
            self.skipTest("overlays cannot be mounted here: " + r.stderr)
        steps = {}
        for part in r.stdout.split("== ")[1:]:
            name, _, text = part.partition("\n")
            steps[name] = text
        for name in ("install", "upgrade", "again", "twice", "purge"):
            self.assertIn("rc 0", steps.get(name, ""), (name, r.stdout, r.stderr))
        self.assertNotIn("planting failed", r.stdout)
        self.assertIn("Browsers trust the interception CA of /var/opt/Mervoss/Ostrany/4.9/etc/myca.pem", steps["install"])
        self.assertIn("Enabled: ostranyd.service", steps["install"])
        data = "/var/opt/Mervoss/Ostrany/4.9"
        for path in ("etc/auth.json", "etc/templates"):
            self.assertIn("ostrany: %s/%s is a symbolic link" % (data, path), steps["upgrade"])
        self.assertIn("stat root:ostrany 640 %s/etc/policies.json" % data, steps["upgrade"])
        self.assertIn("stat ostrany:ostrany 640 %s/etc/secure_proxy.pem" % data, steps["upgrade"])
        for name in ("again", "twice"):
            self.assertIn("ostrany: %s/etc is a symbolic link, not a folder" % data, steps[name])
        self.assertIn("stat root:ostrany 750 %s" % data, steps["twice"])
        self.assertNotIn("left Mervoss", steps["purge"])
        self.assertNotIn("usr/local", steps["purge"])
        # Nothing of root's that the links named was written, changed or chowned: the overlays hold no copy.
        upper = os.path.join(self.top, "upper")
        for path in ("usr/bin/passwd", "usr/bin/chsh"):
            self.assertFalse(os.path.lexists(os.path.join(upper, path)), path)
        # adduser wrote the user's line into the shadow file; the key went nowhere near it.
        shadow = os.path.join(upper, "etc", "shadow")
        with open(shadow) as f:
            self.assertNotIn("PRIVATE KEY", f.read())
        self.assertEqual(self.owner_mode(shadow), self.owner_mode("/etc/shadow"))
        self.assertEqual(os.listdir(os.path.join(upper, "root")), [])

    def owner_mode(self, path):
        st = os.lstat(path)
        return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


if __name__ == "__main__":
    unittest.main()
