"""The system's GSSAPI library (MIT krb5) through ctypes, for the tests' own peers: the C structures,
names, buffers in and out, and status checks."""
import ctypes
import ctypes.util

GSS_C_INDEFINITE = 0xffffffff
GSS_C_INITIATE = 1
GSS_C_ACCEPT = 2
GSS_S_CONTINUE_NEEDED = 1


class Buffer(ctypes.Structure):
    _fields_ = [("length", ctypes.c_size_t), ("value", ctypes.c_void_p)]


class Oid(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint32), ("elements", ctypes.c_void_p)]


class OidSet(ctypes.Structure):
    _fields_ = [("count", ctypes.c_size_t), ("elements", ctypes.POINTER(Oid))]


class KeyValue(ctypes.Structure):
    _fields_ = [("key", ctypes.c_char_p), ("value", ctypes.c_char_p)]


class KeyValueSet(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("elements", ctypes.POINTER(KeyValue))]


def failed(major):
    return major & 0xffff0000 != 0


class Library:
    """The loaded library; every call answers its major status as an unsigned number."""

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("gssapi_krb5") or "libgssapi_krb5.so.2")
        for f in ("gss_acquire_cred_from", "gss_acquire_cred_with_password", "gss_accept_sec_context",
                  "gss_init_sec_context", "gss_wrap", "gss_unwrap", "gss_display_name", "gss_import_name",
                  "gss_release_buffer", "gss_release_name", "gss_release_cred", "gss_delete_sec_context"):
            getattr(self.lib, f).restype = ctypes.c_uint32

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def name(self, text, kind):
        """An imported name; kind is the name type's symbol, such as "GSS_C_NT_HOSTBASED_SERVICE"."""
        minor = ctypes.c_uint32()
        buf, keep = into(text.encode())
        name = ctypes.c_void_p()
        name_type = ctypes.POINTER(Oid).in_dll(self.lib, kind)
        if failed(self.lib.gss_import_name(ctypes.byref(minor), ctypes.byref(buf), name_type, ctypes.byref(name))):
            raise OSError("gss_import_name failed for " + text)
        return name

    def taken(self, buf):
        """The bytes of a buffer the library filled, which is released."""
        data = ctypes.string_at(buf.value, buf.length) if buf.length else b""
        minor = ctypes.c_uint32()
        self.lib.gss_release_buffer(ctypes.byref(minor), ctypes.byref(buf))
        return data

    def display(self, name):
        minor = ctypes.c_uint32()
        out = Buffer(0, None)
        if failed(self.lib.gss_display_name(ctypes.byref(minor), name, ctypes.byref(out), None)):
            return ""
        return self.taken(out).decode(errors="replace")


def into(data):
    """A buffer over bytes, and the object that keeps them alive while the buffer is used."""
    keep = ctypes.create_string_buffer(data, len(data))
    return Buffer(len(data), ctypes.cast(keep, ctypes.c_void_p)), keep
