"""Runs a command in the sandbox a systemd unit's [Service] section asks for, where no booted systemd can
start it: a private mount namespace where the test's installation stands at the real folders (/opt,
/var/opt), ProtectSystem=strict (every mount read-only but /proc, /sys, /dev) with the unit's
ReadWritePaths writable, PrivateTmp, ProtectHome, PrivateDevices, ProtectProc and ProcSubset (a /proc of
their options), then the unit's user without new privileges and with the unit's capabilities only
(setpriv), the unit's UMask, MemoryDenyWriteExecute, and a seccomp filter of the unit's SystemCallFilter
and RestrictAddressFamilies (the groups as systemd-analyze lists them).

  unit_sandbox.py outer UNIT UID GID OPT VAROPT [IN_TREE] -- COMMAND...    (as root)
  unit_sandbox.py inner UNIT -- COMMAND...                                (as the unit's user)

IN_TREE: the folder a developer-tree build reads its data from; the data folder stands there too."""
import configparser
import ctypes
import ctypes.util
import errno
import os
import socket
import subprocess
import sys

libc = ctypes.CDLL(None, use_errno=True)
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_MOVE, MS_REC, MS_PRIVATE = 32, 4096, 8192, 16384, 1 << 18
CLONE_NEWNS = 0x00020000
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1


def service(unit):
    """The [Service] settings: each key's values, line by line; a repeated key adds its lines, as
    systemd reads SystemCallFilter= twice."""
    class Multi(dict):
        def __setitem__(self, key, value):
            if key in self and isinstance(value, list):
                value = self[key] + value
            super().__setitem__(key, value)
    parser = configparser.RawConfigParser(dict_type=Multi, strict=False)
    parser.optionxform = str
    parser.read(unit)
    return {key: value.split("\n") for key, value in parser["Service"].items()}


def mount(source, target, fstype, flags, data=None):
    if libc.mount(source, target, fstype, ctypes.c_ulong(flags), data) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (source, target, os.strerror(e)))


def mount_points():
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = fields[4].encode().decode("unicode_escape")
            out.append((point, fields[5].split(",")))
    return out


def under(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def private_devices():
    """A /dev of the harmless devices only, as PrivateDevices= gives: made on a tmpfs at /mnt, then moved."""
    mount(b"tmpfs", b"/mnt", b"tmpfs", MS_NOSUID | MS_NOEXEC, b"mode=0755")
    for name in ("null", "zero", "full", "random", "urandom", "tty"):
        open(os.path.join("/mnt", name), "w").close()
        mount(os.path.join("/dev", name).encode(), os.path.join("/mnt", name).encode(), None, MS_BIND)
    for folder in ("shm", "pts", "mqueue"):
        os.mkdir(os.path.join("/mnt", folder))
    mount(b"tmpfs", b"/mnt/shm", b"tmpfs", MS_NOSUID | MS_NODEV, b"mode=1777")
    for link, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2"), ("log", "/run/systemd/journal/dev-log")):
        os.symlink(target, os.path.join("/mnt", link))
    mount(b"/mnt", b"/dev", None, MS_MOVE)


def outer(args):
    own = args[:args.index("--")]
    unit, uid, gid, opt, var_opt = own[:5]
    in_tree = own[5] if len(own) > 5 else None
    s = service(unit)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    mount(None, b"/", None, MS_REC | MS_PRIVATE)
    # The installation at the folders the unit names.
    mount(opt.encode(), b"/opt", None, MS_BIND | MS_REC)
    mount(var_opt.encode(), b"/var/opt", None, MS_BIND | MS_REC)
    # What the test itself needs stays where it is.
    keep = [opt, var_opt, os.path.dirname(os.path.abspath(__file__)), os.path.abspath(unit)] + \
        ([in_tree] if in_tree else [])
    if s.get("ProtectSystem", [""])[-1] == "strict":
        for point, options in mount_points():
            if any(under(point, p) for p in ("/proc", "/sys", "/dev")):
                continue
            flags = MS_REMOUNT | MS_BIND | MS_RDONLY
            flags |= (MS_NOSUID if "nosuid" in options else 0) | (MS_NODEV if "nodev" in options else 0)
            flags |= MS_NOEXEC if "noexec" in options else 0
            try:
                mount(None, point.encode(), None, flags)
            except OSError as e:
                if e.errno not in (errno.EACCES, errno.ENOENT, errno.EPERM):
                    raise
    for line in s.get("ReadWritePaths", []):
        for path in line.split():
            path = path.lstrip("-")
            mount(path.encode(), path.encode(), None, MS_BIND | MS_REC)
            mount(None, path.encode(), None, MS_REMOUNT | MS_BIND)
    if in_tree:
        mount(b"/var/opt/Mervoss/Ostrany/4.9", in_tree.encode(), None, MS_BIND | MS_REC)
    if s.get("PrivateDevices", ["no"])[-1] == "yes":
        private_devices()
    proc_options = []
    if s.get("ProtectProc", [""])[-1] in ("invisible", "noaccess", "ptraceable"):
        proc_options.append("hidepid=" + s["ProtectProc"][-1])
    if s.get("ProcSubset", [""])[-1] == "pid":
        proc_options.append("subset=pid")
    if proc_options:
        mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, ",".join(proc_options).encode())
    if s.get("PrivateTmp", ["no"])[-1] == "yes":
        for folder in ("/tmp", "/var/tmp"):
            if not any(under(p, folder) for p in keep):
                mount(b"tmpfs", folder.encode(), b"tmpfs", MS_NOSUID | MS_NODEV, b"mode=1777")
    home = s.get("ProtectHome", ["no"])[-1]
    if home in ("yes", "tmpfs"):
        for folder in ("/home", "/root", "/run/user"):
            if os.path.isdir(folder) and not any(under(p, folder) for p in keep):
                mount(b"tmpfs", folder.encode(), b"tmpfs", MS_NOSUID | MS_NODEV | MS_RDONLY, b"mode=0755")
    caps = " ".join(s.get("CapabilityBoundingSet", [""])).split()
    ambient = " ".join(s.get("AmbientCapabilities", [""])).split()
    names = lambda cs: ",".join("+" + c.lower().removeprefix("cap_") for c in cs)
    setpriv = ["setpriv", "--reuid=%s" % uid, "--regid=%s" % gid, "--clear-groups",
               "--bounding-set=-all" + ("," + names(caps) if caps else "")]
    if ambient:
        setpriv += ["--inh-caps=" + names(ambient), "--ambient-caps=" + names(ambient)]
    if s.get("NoNewPrivileges", ["no"])[-1] == "yes":
        setpriv.append("--no-new-privs")
    # The system's Python: a user's own may lie in a home folder the sandbox hides.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    os.execvp("setpriv", setpriv + ["--", python, os.path.abspath(__file__), "inner", unit, "--"] +
              args[args.index("--") + 1:])


def syscall_groups():
    groups, current = {}, None
    for line in subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        if not line.startswith(" "):
            current = text.split()[0]
            groups[current] = []
        elif current:
            groups[current].append(text.split()[0])
    return groups


def expand(names, groups):
    out = set()
    for n in names:
        if n.startswith("@"):
            out |= expand(groups.get(n, []), groups)
        else:
            out.add(n)
    return out


def inner(args):
    unit = args[0]
    command = args[args.index("--") + 1:]
    s = service(unit)
    os.umask(int(s.get("UMask", ["0022"])[-1], 8))
    if s.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes":
        if libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_MDWE)")
    seccomp = ctypes.CDLL(ctypes.util.find_library("seccomp") or "libseccomp.so.2", use_errno=True)

    class Cmp(ctypes.Structure):
        _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                    ("datum_b", ctypes.c_uint64)]
    seccomp.seccomp_init.restype = ctypes.c_void_p
    seccomp.seccomp_init.argtypes = [ctypes.c_uint32]
    seccomp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    seccomp.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint,
                                               ctypes.POINTER(Cmp)]
    seccomp.seccomp_load.argtypes = [ctypes.c_void_p]
    allow = 0x7fff0000
    scmp_cmp_eq = 4

    def errno_action(e):
        return 0x00050000 | e

    def load(ctx):
        if seccomp.seccomp_load(ctx) != 0:
            raise OSError(ctypes.get_errno(), "seccomp_load")

    families = " ".join(s.get("RestrictAddressFamilies", [""])).split()
    if families:
        wanted = {getattr(socket, f) for f in families if hasattr(socket, f)}
        ctx = seccomp.seccomp_init(allow)
        nr = seccomp.seccomp_syscall_resolve_name(b"socket")
        for family in range(64):
            if family not in wanted:
                seccomp.seccomp_rule_add_array(ctx, errno_action(errno.EAFNOSUPPORT), nr, 1,
                                               (Cmp * 1)(Cmp(0, scmp_cmp_eq, family, 0)))
        load(ctx)
    # The system-call filter last: it does not allow loading another.
    filters = s.get("SystemCallFilter", [])
    if filters:
        groups = syscall_groups()
        allowed = set()
        for line in filters:
            words = line.split()
            if words and words[0].startswith("~"):
                allowed -= expand([words[0][1:]] + words[1:], groups)
            else:
                allowed |= expand(words, groups)
        code = getattr(errno, s.get("SystemCallErrorNumber", ["EPERM"])[-1], errno.EPERM)
        ctx = seccomp.seccomp_init(errno_action(code))
        # execve of the command itself comes after the filter.
        for name in sorted(allowed | {"execve"}):
            nr = seccomp.seccomp_syscall_resolve_name(name.encode())
            if nr >= 0:
                seccomp.seccomp_rule_add_array(ctx, allow, nr, 0, None)
        load(ctx)
    os.execvp(command[0], command)


if __name__ == "__main__":
    {"outer": outer, "inner": inner}[sys.argv[1]](sys.argv[2:])
