#!/usr/bin/python3
# Test RTSP server on loopback for the capture tests and the capture benchmark.
#
# Two modes:
#  * default: GStreamer's RTSP server with the mounts below (every client gets its own pipeline unless the mount
#    is marked shared); with --drop-udp behind a relay that loses every RTP packet sent over UDP and notes the
#    transport of every SETUP in WORKDIR/setups.log;
#  * --scripted SCENARIO: a small hand-written RTSP server that answers with scripted (and often broken) session
#    descriptions and RTP packets over TCP interleaving, for the bad-input tests.
#
# Either way the server binds 127.0.0.1 on the given port (0: any free port) and prints "READY <port>" on standard
# output once it accepts connections. It runs until it is terminated.
#
# Run it with Debian's /usr/bin/python3: the GStreamer bindings (python3-gi, gir1.2-gst-rtsp-server-1.0) are
# installed for that interpreter only.
import argparse
import base64
import os
import socket
import struct
import subprocess
import sys
import threading
import time

# Small live pictures keep the tests light; one IDR per second keeps the wait for the first one short.
VIDEO = "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=15/1"
X264 = "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15"
# B-frames need a preset that allows them and no zerolatency tuning; b-adapt off keeps the pattern fixed.
# The profile caps matter: without them the payloader's caps let x264enc fall back to a profile without B-frames.
X264_B = "x264enc speed-preset=superfast bframes=2 b-adapt=false key-int-max=15 ! video/x-h264,profile=main"
X265 = "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=15"
PAY264 = "rtph264pay config-interval=1 pt=96"
PAY265 = "rtph265pay config-interval=1 pt=97"

MOUNTS = {
    "/h264": f"( {VIDEO} ! {X264} ! {PAY264} name=pay0 )",
    "/h264b": f"( {VIDEO} ! {X264_B} ! {PAY264} name=pay0 )",
    "/h265": f"( {VIDEO} ! {X265} ! {PAY265} name=pay0 )",
    # A finite clip: 45 frames (3 s), then end of stream.
    "/clip": f"( videotestsrc is-live=true num-buffers=45 pattern=ball ! "
    f"video/x-raw,format=I420,width=320,height=240,framerate=15/1 ! {X264} ! {PAY264} name=pay0 )",
    # A longer finite clip in H.265: 90 frames (6 s).
    "/clip-h265": f"( videotestsrc is-live=true num-buffers=90 pattern=ball ! "
    f"video/x-raw,format=I420,width=320,height=240,framerate=15/1 ! {X265} ! {PAY265} name=pay0 )",
    "/audio": "( audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay0 )",
    # H.264 first, H.265 second: the reader must still pick the H.265 media.
    "/both": f"( {VIDEO} ! tee name=t "
    f"t. ! queue ! {X264} ! {PAY264} name=pay0 "
    f"t. ! queue ! {X265} ! {PAY265} name=pay1 )",
}


class UdpBlackhole:
    """An RTSP relay in front of the server that lets RTP over UDP get lost, as a firewall between a recorder and
    the agent does: every SETUP that asks for UDP is passed on with client ports of sockets that are never read,
    and the answer carries the client's own ports again. RTP over the RTSP connection passes unchanged."""

    def __init__(self, listen_port, server_port, workdir):
        self.server_port = server_port
        UdpBlackhole.setups_file = os.path.join(workdir, "setups.log")
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", listen_port))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.sock.accept()
            upstream = socket.create_connection(("127.0.0.1", self.server_port))
            sinks = []  # the UDP sockets that take the RTP nobody reads, kept for the connection's life
            asked = {}  # CSeq -> the client's own "client_port=a-b"
            lock = threading.Lock()
            threading.Thread(target=self.pump, args=(client, upstream, True, sinks, asked, lock), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, False, sinks, asked, lock), daemon=True).start()

    @staticmethod
    def messages(conn):
        """Yields whole RTSP messages and interleaved frames as they arrive."""
        buf = b""
        while True:
            while True:
                if buf[:1] == b"$" and len(buf) >= 4:
                    size = 4 + struct.unpack("!H", buf[2:4])[0]
                    if len(buf) >= size:
                        yield buf[:size]
                        buf = buf[size:]
                        continue
                elif buf[:1] not in (b"", b"$") and b"\r\n\r\n" in buf:
                    head, rest = buf.split(b"\r\n\r\n", 1)
                    length = 0
                    for line in head.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":", 1)[1])
                    if len(rest) >= length:
                        yield head + b"\r\n\r\n" + rest[:length]
                        buf = rest[length:]
                        continue
                break
            chunk = conn.recv(65536)
            if not chunk:
                return
            buf += chunk

    def pump(self, src, dst, requests, sinks, asked, lock):
        try:
            for msg in self.messages(src):
                if msg[:1] != b"$":
                    msg = self.rewrite(msg, requests, sinks, asked, lock)
                dst.sendall(msg)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    @staticmethod
    def rewrite(msg, requests, sinks, asked, lock):
        head, body = msg.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        cseq = next((l.split(b":", 1)[1].strip() for l in lines if l.lower().startswith(b"cseq:")), b"")
        if requests and lines[0].startswith(b"SETUP "):
            # Which transports the client asked for, one line per SETUP, for the tests.
            transport = next((l for l in lines if l.lower().startswith(b"transport:")), b"")
            with open(UdpBlackhole.setups_file, "a") as f:
                f.write("tcp\n" if b"interleaved" in transport else "udp\n")
        for i, line in enumerate(lines):
            if not line.lower().startswith(b"transport:") or b"client_port=" not in line:
                continue
            parts = line.split(b";")
            for k, part in enumerate(parts):
                if not part.startswith(b"client_port="):
                    continue
                with lock:
                    if requests:
                        pair = []
                        for _ in range(2):
                            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                            u.bind(("127.0.0.1", 0))
                            sinks.append(u)
                            pair.append(u.getsockname()[1])
                        asked[cseq] = part
                        parts[k] = b"client_port=%d-%d" % tuple(pair)
                    elif cseq in asked:
                        parts[k] = asked.pop(cseq)
            lines[i] = b";".join(parts)
        return b"\r\n".join(lines) + b"\r\n\r\n" + body


def serve_gstreamer(port, clip_path, user, password, aliases=(), drop_udp=False, workdir="."):
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0" if drop_udp else str(port))
    mounts = server.get_mount_points()
    factories = []

    def add(path, launch, shared=False):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(shared)
        mounts.add_factory(path, factory)
        factories.append(factory)
        return factory

    for path, launch in MOUNTS.items():
        add(path, launch)
    # A recorder that offers RTP over the RTSP connection only: a SETUP asking for UDP is refused.
    add("/tcp-only", MOUNTS["/h264"]).set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    for alias in aliases:
        # A camera path of a recorder: the live H.264 pattern again, under the name the recorder gives it.
        add(alias, MOUNTS["/h264"])
    if clip_path:
        # A recorded H.264 clip (MPEG-TS), played at its own pace and shared, so several clients record the very
        # same packets (the benchmark compares two recorders on it).
        add("/file", f"( filesrc location={clip_path} ! tsdemux ! h264parse ! {PAY264} name=pay0 )", shared=True)
    if user:
        # Every mount behind basic authentication: a client without (or with wrong) credentials gets 401.
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        server.set_auth(auth)
        for factory in factories:
            perms = GstRtspServer.RTSPPermissions()
            perms.add_role("user")
            perms.add_permission_for_role("user", "media.factory.access", True)
            perms.add_permission_for_role("user", "media.factory.construct", True)
            factory.set_permissions(perms)

    if server.attach(None) == 0:
        print("cannot attach the RTSP server", file=sys.stderr)
        sys.exit(1)
    public = server.get_bound_port()
    if drop_udp:
        public = UdpBlackhole(port, public, workdir).port
    print(f"READY {public}", flush=True)
    GLib.MainLoop().run()


# ---------------------------------------------------------------------------------------------------------------
# Scripted server


def h264_units(path):
    """Splits an Annex-B file into NAL units (without start codes)."""
    data = open(path, "rb").read()
    units = []
    i = 0
    starts = []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        while e > s and data[e - 1] == 0:
            e -= 1
        units.append(data[s:e])
    return units


def access_units(units):
    """Groups NAL units into access units: parameter sets and SEI go with the slice that follows them."""
    aus, cur = [], []
    for u in units:
        cur.append(u)
        if (u[0] & 0x1F) in (1, 5):
            aus.append(cur)
            cur = []
    return aus


def make_clip(workdir):
    path = os.path.join(workdir, "scripted.h264")
    if not os.path.exists(path):
        subprocess.run(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=160x120:rate=10", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
             "-g", "10", "-bf", "0", "-x264-params", "repeat-headers=1", "-f", "h264", path],
            check=True, timeout=60)
    return path


class Scripted:
    def __init__(self, scenario, clip):
        self.scenario = scenario
        self.units = h264_units(clip) if clip else []
        sps = next((u for u in self.units if (u[0] & 0x1F) == 7), b"")
        pps = next((u for u in self.units if (u[0] & 0x1F) == 8), b"")
        self.sps, self.pps = sps, pps

    def sdp(self):
        b64 = lambda b: base64.b64encode(b).decode()
        video = ("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                 f"a=fmtp:96 packetization-mode=1;sprop-parameter-sets={b64(self.sps)},{b64(self.pps)}\r\n"
                 "a=control:track1\r\n")
        head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=scripted\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        s = self.scenario
        if s == "garbage_sdp":
            return b"\x00\xff\xfe garbage \x01\x02 m=video and nothing else\r\n\x00" * 20
        if s == "no_video":
            return (head + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:track1\r\n").encode()
        if s == "huge_sdp":
            pad = "".join(f"a=x-filler-{i}:{'z' * 90}\r\n" for i in range(11000))
            return (head + pad + video).encode()
        if s == "empty_sps":
            return (head + video.replace(b64(self.sps) + ",", ",")).encode()
        return (head + video).encode()

    def handle(self, conn):
        conn.settimeout(30)
        buf = b""
        session = "12345678"
        playing = False
        while not playing:
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode(errors="replace").split("\r\n")
            method = lines[0].split(" ")[0]
            hdrs = {}
            for l in lines[1:]:
                if ":" in l:
                    k, v = l.split(":", 1)
                    hdrs[k.strip().lower()] = v.strip()
            cseq = hdrs.get("cseq", "0")
            if method == "OPTIONS":
                self.reply(conn, cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n")
            elif method == "DESCRIBE":
                body = self.sdp()
                self.reply(conn, cseq, "Content-Type: application/sdp\r\n"
                           f"Content-Base: {lines[0].split(' ')[1]}/\r\n", body)
            elif method == "SETUP":
                transport = hdrs.get("transport", "")
                if "interleaved" not in transport:
                    self.reply(conn, cseq, "", status="461 Unsupported Transport")
                    continue
                self.reply(conn, cseq, f"Session: {session}\r\n"
                           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
            elif method == "PLAY":
                self.reply(conn, cseq, f"Session: {session}\r\n")
                playing = True
            elif method == "TEARDOWN":
                self.reply(conn, cseq, "")
                return
            else:
                self.reply(conn, cseq, "", status="405 Method Not Allowed")
        self.play(conn)

    def reply(self, conn, cseq, extra, body=b"", status="200 OK"):
        msg = f"RTSP/1.0 {status}\r\nCSeq: {cseq}\r\n{extra}"
        if body:
            msg += f"Content-Length: {len(body)}\r\n"
        conn.sendall(msg.encode() + b"\r\n" + body)

    def rtp(self, seq, ts, payload, marker):
        return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | 96, seq & 0xFFFF, ts & 0xFFFFFFFF,
                           0x1234) + payload

    def send(self, conn, pkt):
        conn.sendall(b"$\x00" + struct.pack("!H", len(pkt)) + pkt)

    def packets(self, au, seq, ts):
        """RTP packets of one access unit: small units whole, large ones as FU-A fragments of 1000 bytes."""
        out = []
        for i, nal in enumerate(au):
            last = i == len(au) - 1
            if len(nal) <= 1200:
                out.append(self.rtp(seq, ts, nal, last))
                seq += 1
                continue
            hdr, body = nal[0], nal[1:]
            chunks = [body[k:k + 1000] for k in range(0, len(body), 1000)]
            for k, c in enumerate(chunks):
                fu_ind = (hdr & 0xE0) | 28
                fu_hdr = (hdr & 0x1F) | (0x80 if k == 0 else 0) | (0x40 if k == len(chunks) - 1 else 0)
                out.append(self.rtp(seq, ts, bytes([fu_ind, fu_hdr]) + c, last and k == len(chunks) - 1))
                seq += 1
        return out, seq

    def play(self, conn):
        aus = access_units(self.units)
        seq, s = 1000, self.scenario
        for n, au in enumerate(aus):
            ts = 90000 + n * 9000
            pkts, seq = self.packets(au, seq, ts)
            if s == "bad_rtp":
                if n % 5 == 1:
                    pkts.insert(0, b"\x80\x60\x00\x01\x00\x00\x00\x00\x00\x00")  # shorter than an RTP header
                if n % 5 == 2:
                    pkts.insert(0, self.rtp(seq, ts, b"", False))  # no payload at all
                if n % 5 == 3 and len(pkts) > 2:
                    del pkts[1]  # a missing fragment
                if n % 7 == 4:
                    seq += 5000  # a sequence jump
                    pkts, seq = self.packets(au, seq, ts)
                if n % 6 == 0:
                    # A STAP-A with a zero-length SPS inside, then one whose size runs past the packet.
                    pkts.insert(0, self.rtp(seq, ts, b"\x18\x00\x00\x00\x05\x68", False))
                    pkts.insert(0, self.rtp(seq, ts, b"\x18\xff\xff\x67", False))
                if n == len(aus) - 5:
                    # An interleaved frame too short to be RTP at all: libavformat loses the framing of the TCP
                    # stream after it, so it comes last and the reader must just end cleanly.
                    pkts.insert(0, b"\x80")
            for p in pkts:
                self.send(conn, p)
            if s == "stop_mid" and n == len(aus) // 2:
                # The camera stops sending but keeps the connection open.
                time.sleep(120)
                return
            time.sleep(0.1)
        # End of the scripted stream: close the connection.


def serve_scripted(port, scenario, workdir):
    clip = make_clip(workdir)
    script = Scripted(scenario, clip)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(8)
    print(f"READY {sock.getsockname()[1]}", flush=True)
    while True:
        conn, _ = sock.accept()

        def run(c=conn):
            try:
                script.handle(c)
            except OSError:
                pass
            finally:
                c.close()

        threading.Thread(target=run, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--scripted", default="")
    ap.add_argument("--workdir", default=".")
    ap.add_argument("--clip", default="")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--alias", action="append", default=[])
    ap.add_argument("--drop-udp", action="store_true")
    args = ap.parse_args()
    if args.scripted:
        serve_scripted(args.port, args.scripted, args.workdir)
    else:
        serve_gstreamer(args.port, args.clip, args.user, args.password, args.alias, args.drop_udp, args.workdir)


if __name__ == "__main__":
    main()
