"""An independent WebSocket peer for the connection tests (python3-websockets,
sans-I/O). Usage: ws_peer.py SIDE IN OUT_JSON OUT_FRAMES

Parses the frames in IN as the given side would receive them, with
permessage-deflate (no context takeover) agreed, and writes the messages it
saw to OUT_JSON; then writes to OUT_FRAMES a fixed set of messages as that
side sends them."""
import json
import sys

from websockets.extensions.permessage_deflate import PerMessageDeflate
from websockets.frames import Opcode
from websockets.connection import Connection as Protocol, Side, State


def make(side):
    p = Protocol(Side.CLIENT if side == "client" else Side.SERVER, state=State.OPEN, max_size=None)
    p.extensions = [PerMessageDeflate(True, True, 15, 15)]
    return p


def main():
    side, inp, out_json, out_frames = sys.argv[1:5]
    p = make(side)
    p.receive_data(open(inp, "rb").read())
    seen, cur = [], None
    for f in p.events_received():
        if f.opcode in (Opcode.TEXT, Opcode.BINARY):
            cur = [int(f.opcode), bytearray(f.data)]
        elif f.opcode == Opcode.CONT:
            cur[1] += f.data
        else:
            seen.append([int(f.opcode), bytes(f.data).hex()])
            continue
        if f.fin:
            seen.append([cur[0], bytes(cur[1]).hex()])
            cur = None
    with open(out_json, "w") as fh:
        json.dump(seen, fh)

    q = make(side)
    q.send_text(b"from python")
    q.send_binary(bytes(range(256)) * 300)
    q.send_ping(b"pp")
    q.send_text(b"x" * 5000, fin=False)
    q.send_continuation(b"y" * 10, fin=True)
    q.send_close(1000, "bye")
    with open(out_frames, "wb") as fh:
        fh.write(b"".join(q.data_to_send()))


main()
