#!/usr/bin/python3
"""Checks that a shared library of this project exports only its intended interface.

Usage: check_exports.py <library>

Every dynamic symbol that the library defines is classified by its outermost
scope. Symbols of the project's namespaces (and global C++ or C functions) must
match ALLOWED; those of other scopes (the standard library, protobuf) and the
vtables, typeinfo and template instances that the toolchain emits for them are
not the project's to decide and are passed over. REQUIRED must all be there.
"""

import re
import subprocess
import sys

OUR_NAMESPACES = {"tovo", "tovo_orlith", "vantor", "vantor_protos"}

# The exported interface, as demangled names (ABI tags removed) that start with
# one of these; vtables and typeinfo of exported classes count as the class.
ALLOWED = [re.compile(p) for p in (
    r"tovo::DebugString\(",
    r"tovo::operator<<\(",
    r"tovo::DEFAULT_ON_LOG\(",
    r"tovo::LocalConnectionManager\b",
    # The value types and listener interfaces handed across the manager's interface.
    r"tovo::(AppIdentifier|ConnectionRequest|ConnectionResponse|EndpointDetails"
    r"|StartAdvertisingResult|IEndpointDiscoveryListener|IMessageListener)\b",
    r"(tovo_orlith::)?NativeInit\(",
)]
ALLOWED_C = re.compile(r"(JNI_OnLoad|JNI_OnUnload|NativeInit|Java_\w+)$")
# Defined by the linker or reserved for the implementation (compiler, sanitizers).
TOOLCHAIN_C = re.compile(r"(_init|_fini|_edata|_end|__bss_start|__\w+)$")

STATUS_TYPES = ["BaseStatus::StatusCode", "AuthStatus", "FlushStatus", "MultiplayerStatus",
                "QuestAcceptStatus", "QuestClaimMilestoneStatus", "ResponseStatus",
                "SnapshotOpenStatus", "UIStatus"]
MILLISECONDS = "std::chrono::duration<long, std::ratio<1l, 1000l> >"
OSTREAM = "std::basic_ostream<char, std::char_traits<char> >&"
DEBUG_STRING_TYPES = ["tovo::" + t for t in STATUS_TYPES + [
    "DataSource", "LogLevel", "AuthOperation", "ImageResolution", "EventVisibility",
    "ParticipantStatus", "MatchResult", "MatchStatus", "MultiplayerEvent",
    "SnapshotConflictPolicy"]] + [MILLISECONDS]
STREAM_TYPES = ["tovo::" + t for t in STATUS_TYPES + [
    "DataSource", "LogLevel", "AuthOperation"]] + [MILLISECONDS]
REQUIRED = ({"tovo::DebugString(%s)" % t for t in DEBUG_STRING_TYPES}
            | {"tovo::operator<<(%s, %s)" % (OSTREAM, t) for t in STREAM_TYPES}
            | {"tovo::DEFAULT_ON_LOG(tovo::LogLevel, std::__cxx11::basic_string<char, "
               "std::char_traits<char>, std::allocator<char> > const&)"})

SPECIAL_PREFIXES = ("vtable for ", "construction vtable for ", "VTT for ", "typeinfo for ",
                    "typeinfo name for ", "guard variable for ", "non-virtual thunk to ",
                    "virtual thunk to ", "covariant return thunk to ", "TLS init function for ",
                    "TLS wrapper function for ")


def outer_scope(mangled):
    """('nested', outermost scope), ('global', name) or (None, None) for a mangled name."""
    s = mangled[2:]
    while True:
        m = re.match(r"T[VISTHWC]|GV|Thn?\d+_|Tvn?\d+_n?\d+_|Z", s)
        if not m:
            break
        s = s[m.end():]
    nested = s.startswith("N")
    if nested:
        s = re.sub(r"^N[rVKRO]*", "", s)
    if s.startswith("S"):
        return "nested", "std"
    m = re.match(r"(\d+)", s)
    if not m:
        return None, None  # a type that is no declared entity, e.g. a function type
    name = s[m.end():m.end() + int(m.group(1))]
    return ("nested" if nested else "global"), name


def plain(demangled):
    text = re.sub(r"\[abi:\w+\]", "", demangled)
    for prefix in SPECIAL_PREFIXES:
        if text.startswith(prefix):
            return text[len(prefix):]
    return text


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    nm = subprocess.run(["nm", "-D", "--defined-only", sys.argv[1]],
                        capture_output=True, text=True, check=True)
    names = [line.split()[-1].split("@")[0] for line in nm.stdout.splitlines() if line.strip()]
    if not names:
        sys.exit("no exported symbols found in " + sys.argv[1])
    demangled = subprocess.run(["c++filt"], input="\n".join(names) + "\n",
                               capture_output=True, text=True, check=True).stdout.splitlines()

    unexpected = []
    found = set()
    for mangled, readable in zip(names, demangled):
        readable = plain(readable)
        found.add(readable)
        if not mangled.startswith("_Z"):
            if not (ALLOWED_C.match(mangled) or TOOLCHAIN_C.match(mangled)):
                unexpected.append(mangled)
            continue
        kind, scope = outer_scope(mangled)
        ours = kind == "global" or (kind == "nested" and scope in OUR_NAMESPACES)
        if ours and not any(p.match(readable) for p in ALLOWED):
            unexpected.append(readable)

    ours_text = {n for n in found if n.startswith(("tovo::DebugString(", "tovo::operator<<("))}
    missing = sorted(REQUIRED - found)
    extra_text = sorted(ours_text - REQUIRED)
    for title, items in (("exported but not part of the interface", unexpected),
                         ("missing from the exports", missing),
                         ("text functions with unexpected signatures", extra_text)):
        if items:
            print(title + ":")
            for item in sorted(items):
                print("  " + item)
    if unexpected or missing or extra_text:
        sys.exit(1)
    print("%d exported symbols checked" % len(names))


if __name__ == "__main__":
    main()
