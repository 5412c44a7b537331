"""The shared memory of a capture namespace (VELMORAN_CAPTURE_NAMESPACE), named by the rule the
studio and the plug-in follow: the registry "vlt_reg_<uid>_<hash>", with <hash> the namespace's
32-bit FNV-1a as 8 hex digits, and each ring "vlt_<uid>_<first 6 digits of hash>_<12 hex digits>".

The product never removes the registry, and a writer that a test kills leaves its ring: a test
removes both when it ends (remove_shared_memory, or from a shell script:
capture_namespace.py NAMESPACE)."""

import os
import re
import sys

SHARED_MEMORY = "/dev/shm"


def namespace_hash(space):
    hashed = 0x811C9DC5
    for byte in space.encode():
        hashed = ((hashed ^ byte) * 0x01000193) & 0xFFFFFFFF
    return "%08x" % hashed


def registry_name(space):
    return "vlt_reg_%d_%s" % (os.getuid(), namespace_hash(space))


def remove_shared_memory(space):
    """Unlinks the namespace's registry and every ring named in it. Nothing without a namespace:
    the user's own objects are never touched."""
    if not space:
        return
    ring = re.compile(r"vlt_%d_%s_[0-9a-fA-F]{12}\Z" % (os.getuid(), namespace_hash(space)[:6]))
    for name in os.listdir(SHARED_MEMORY):
        if name == registry_name(space) or ring.match(name):
            try:
                os.unlink(os.path.join(SHARED_MEMORY, name))
            except FileNotFoundError:
                pass


if __name__ == "__main__":
    remove_shared_memory(sys.argv[1])
