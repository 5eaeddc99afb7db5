#!/usr/bin/python3
# The compositor as a client of a desktop that lacks some of its protocols sees it: a relay between a socket
# of its own and the compositor's that passes every message as it is, file descriptors included, except the
# registry's announcements of the hidden interfaces (and their removals), so that a client never learns of
# them and cannot bind them.
#   wayland-filter.py LISTEN UPSTREAM INTERFACE...
# LISTEN is the socket the clients connect to (made here), UPSTREAM the compositor's. Prints "ready" once it
# accepts clients; ends when its standard input closes.
import array
import os
import selectors
import socket
import struct
import sys

MAX_FDS = 28  # as many as libwayland sends with one message
DISPLAY_ID, GET_REGISTRY = 1, 1
GLOBAL, GLOBAL_REMOVE = 0, 1


class Stream:
    """One direction of one client's connection: whole messages are read, judged and passed on."""

    def __init__(self, source, sink, link, judge):
        self.source, self.sink, self.link, self.judge = source, sink, link, judge
        self.pending = b""
        self.fds = []

    def readable(self):
        data, ancillary, _, _ = self.source.recvmsg(65536, socket.CMSG_SPACE(MAX_FDS * 4))
        if not data:
            return False
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds = array.array("i")
                fds.frombytes(payload[: len(payload) - len(payload) % fds.itemsize])
                self.fds.extend(fds)
        self.pending += data
        out = b""
        while len(self.pending) >= 8:
            obj, word = struct.unpack_from("=II", self.pending)
            size = word >> 16
            if size < 8 or len(self.pending) < size:
                break
            message, self.pending = self.pending[:size], self.pending[size:]
            if self.judge(self.link, obj, word & 0xFFFF, message[8:]):
                out += message
        # A message's descriptors came with its bytes: they go out with the messages read so far, never later.
        while out or self.fds:
            fds, self.fds = self.fds[:MAX_FDS], self.fds[MAX_FDS:]
            ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
            sent = self.sink.sendmsg([out], ancillary)
            for fd in fds:
                os.close(fd)
            self.sink.sendall(out[sent:])
            out = b""
        return True


class Link:
    """One client and its own connection to the compositor."""

    def __init__(self, client, upstream, hidden):
        self.closed = False
        self.registries = set()
        self.hiddenNames = set()
        self.hidden = hidden
        self.toServer = Stream(client, upstream, self, Link.fromClient)
        self.toClient = Stream(upstream, client, self, Link.fromServer)

    @staticmethod
    def fromClient(link, obj, opcode, args):
        if obj == DISPLAY_ID and opcode == GET_REGISTRY:
            link.registries.add(struct.unpack_from("=I", args)[0])
        return True

    @staticmethod
    def fromServer(link, obj, opcode, args):
        if obj not in link.registries:
            return True
        name = struct.unpack_from("=I", args)[0]
        if opcode == GLOBAL:
            length = struct.unpack_from("=I", args, 4)[0]
            interface = args[8 : 8 + length - 1].decode()
            if interface in link.hidden:
                link.hiddenNames.add(name)
                return False
        elif opcode == GLOBAL_REMOVE and name in link.hiddenNames:
            link.hiddenNames.discard(name)
            return False
        return True


def main():
    listen_path, upstream_path, hidden = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(listen_path):
        os.unlink(listen_path)
    server.bind(listen_path)
    server.listen()
    selector = selectors.DefaultSelector()
    selector.register(server, selectors.EVENT_READ, "accept")
    selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
    print("ready", flush=True)
    try:
        while True:
            for key, _ in selector.select():
                if key.data == "stdin":
                    if not os.read(sys.stdin.fileno(), 4096):
                        return
                elif key.data == "accept":
                    client, _ = server.accept()
                    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    upstream.connect(upstream_path)
                    link = Link(client, upstream, hidden)
                    selector.register(client, selectors.EVENT_READ, link.toServer)
                    selector.register(upstream, selectors.EVENT_READ, link.toClient)
                else:
                    stream = key.data
                    if stream.link.closed:
                        continue
                    try:
                        alive = stream.readable()
                    except OSError:
                        alive = False
                    if not alive:
                        stream.link.closed = True
                        for s in (stream.source, stream.sink):
                            selector.unregister(s)
                            s.close()
    finally:
        os.unlink(listen_path)


if __name__ == "__main__":
    main()
