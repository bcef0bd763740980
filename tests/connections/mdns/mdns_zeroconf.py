"""An independent mDNS peer for the DNS-SD engine tests and benchmark.

Runs python3-zeroconf (Debian's /usr/bin/python3) inside one harness
namespace, bound to that device's address only. Line commands on stdin:
  register <tag> <type> <port> <host> <name> [key=value ...]
  unregister <tag>
  find <tag> <type>      browse; report each instance with its resolved info
Lines on stdout, "<event> <tag> <monotonic ns> <fields...>":
  registering/registered <tag> <ns> <name>
  add <tag> <ns> <full name>
  found <tag> <ns> <port> <server> <addresses,> <key=value;...> <full name>
"""

import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

_out_lock = threading.Lock()


def emit(event, tag, *fields):
    line = " ".join([event, tag, str(time.monotonic_ns())] + [str(f) for f in fields])
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def txt_text(properties):
    items = []
    for key, value in properties.items():
        key = key.decode()
        items.append(key if value is None else key + "=" + value.decode())
    return ";".join(items) if items else "-"


def main():
    address = sys.argv[1]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    infos = {}
    browsers = []

    def resolve(tag, type_, name):
        info = zc.get_service_info(type_, name, timeout=5000)
        if info is None:
            emit("unresolved", tag, name)
            return
        addresses = ",".join(info.parsed_addresses(IPVersion.V4Only)) or "-"
        emit("found", tag, info.port, info.server, addresses, txt_text(info.properties), name)

    def make_handler(tag):
        def handler(zeroconf, service_type, name, state_change):
            if state_change is ServiceStateChange.Added:
                emit("add", tag, name)
                threading.Thread(target=resolve, args=(tag, service_type, name),
                                 daemon=True).start()
            elif state_change is ServiceStateChange.Removed:
                emit("remove", tag, name)
        return handler

    emit("ready", "-")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, tag = words[0], words[1]
        if command == "register":
            type_, port, host, name = words[2], int(words[3]), words[4], words[5]
            props = {}
            for entry in words[6:]:
                key, eq, value = entry.partition("=")
                props[key] = value if eq else None
            info = ServiceInfo(type_, name + "." + type_, port=port, properties=props,
                               server=host, addresses=[bytes(map(int, address.split(".")))])
            emit("registering", tag, name)
            zc.register_service(info, allow_name_change=True)
            infos[tag] = info
            emit("registered", tag, info.name)
        elif command == "unregister":
            zc.unregister_service(infos.pop(tag))
            emit("unregistered", tag)
        elif command == "find":
            emit("browsing", tag)
            browsers.append(ServiceBrowser(zc, words[2], handlers=[make_handler(tag)]))
        else:
            emit("unknown-command", command)
    for browser in browsers:
        browser.cancel()
    zc.close()


if __name__ == "__main__":
    main()
