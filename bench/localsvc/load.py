#!/usr/bin/env python3
"""Opens N recognition streams on kelo-localsvc at once and reports its memory.

  load.py BINARY N [service args...]

Each stream sends StartRecognition and waits until every stream has its
answer, so that all are open at once; then it sends one second of noise in
2048-byte audio messages and EndOfStream, and waits for the end of its
transcript. Prints
how the streams ended, the service's peak RSS while they ran (VmHWM), its RSS
and thread count once they were gone, and how long SIGTERM took to stop it.
"""
import json
import os
import random
import signal
import struct
import subprocess
import sys
import threading
import time

from ws import frame, next_frame, upgrade


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def stream(port, audio, results, i, barrier):
    outcome = "lost"
    answered = False
    try:
        try:
            s, head = upgrade(port, float(os.environ.get("LOAD_TIMEOUT", "120")))
        except EOFError:
            outcome = "closed"
            raise
        if not head.startswith(b"HTTP/1.1 101"):
            outcome = "refused"
            raise EOFError
        start = {"message": "StartRecognition",
                 "audio_format": {"type": "raw", "encoding": "pcm_f32le", "sample_rate": 16000},
                 "transcription_config": {"language": "en", "additional_vocab": [
                     {"content": "Kelo", "sounds_like": ["kello", "kilo", "keh-lo"]}]}}
        s.sendall(frame(1, json.dumps(start).encode()))
        while True:
            op, data = next_frame(s)
            if op != 1:
                raise EOFError
            m = json.loads(data)
            if m["message"] == "RecognitionStarted":
                break
            if m["message"] == "Error":
                outcome = "error " + m.get("code", "")
                raise EOFError
        answered = True
        wait(barrier)
        for k in range(0, len(audio), 2048):
            s.sendall(frame(2, audio[k:k + 2048]))
        s.sendall(frame(1, json.dumps({"message": "EndOfStream",
                                       "last_seq_no": (len(audio) + 2047) // 2048}).encode()))
        while True:
            op, data = next_frame(s)
            if op == 1 and json.loads(data)["message"] == "EndOfTranscript":
                outcome = "transcript"
                break
            if op != 1:
                break
        s.sendall(frame(8, b"\x03\xe8"))
        s.close()
    except (EOFError, OSError, ValueError):
        pass
    if not answered:
        wait(barrier)
    results[i] = outcome


def wait(barrier):
    try:
        barrier.wait(timeout=float(os.environ.get("LOAD_TIMEOUT", "120")))
    except threading.BrokenBarrierError:
        pass


def main():
    binary, n, args = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    svc = subprocess.Popen([binary, "--port", "0", *args], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    line = svc.stdout.readline()
    port = int(line.rsplit(":", 1)[1].split("/")[0])
    rng = random.Random(7)
    audio = b"".join(struct.pack("<f", rng.uniform(-0.3, 0.3)) for _ in range(16000))
    time.sleep(3)  # the first decoder is built at start
    base_rss = status(svc.pid, "VmRSS")
    results = [None] * n
    barrier = threading.Barrier(n)
    threads = [threading.Thread(target=stream, args=(port, audio, results, i, barrier))
               for i in range(n)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - began
    peak = status(svc.pid, "VmHWM")
    time.sleep(2)
    after, nthreads = status(svc.pid, "VmRSS"), status(svc.pid, "Threads")
    counts = {}
    for r in results:
        counts[r] = counts.get(r, 0) + 1
    t0 = time.monotonic()
    svc.send_signal(signal.SIGTERM)
    try:
        svc.wait(timeout=600)
        stop = f"{time.monotonic() - t0:.2f} s (status {svc.returncode})"
    except subprocess.TimeoutExpired:
        svc.kill()
        stop = "not within 600 s"
    print(f"{n} streams in {took:.1f} s: {counts}")
    print(f"RSS before {base_rss // 1024} MB, peak {peak // 1024} MB, "
          f"after {after // 1024} MB; threads after {nthreads}; SIGTERM stop {stop}")


if __name__ == "__main__":
    main()
