#!/usr/bin/env python3
"""Word arrival and word error rate of kelo-localsvc, streaming finals against
whole utterances, side by side in one run.

  arrival.py BINARY [--speed X] [--passages N] [--voices v1,v2,...] [--clips FILE]
             [--partial-every-ms MS] [--max-delay S] [--delay-mode flexible|fixed]
             [--modes streaming,utterance] [--show]

Speaks a fixed set of passages with several voices (espeak-ng en-us
variants, flite's voices), and streams each clip in 2048-byte audio messages
at real time (--speed 2 sends twice as fast) to two services at once: one
with --finals streaming, one with --finals utterance. Each word's arrival is
the time its AddTranscript arrived less the moment the audio up to the
word's end had been sent; its lag is the audio decoded past the word's end
when it was sent (what arrival would be with instant decoding; a busy machine
stretches arrival, not lag). Prints per mode the median and p95 of both, the
word error rate against the passage text, and the service's CPU time per
second of audio.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

from ws import frame, next_frame, upgrade

PASSAGES = [
    "the weather today is bright and clear with a gentle wind from the west and we "
    "expect the afternoon to stay warm until the evening brings a little rain",
    "please send the quarterly report to the finance team before the meeting on "
    "friday so that everyone has time to read the figures and prepare their questions",
    "my sister moved to a small town near the coast last year and she says the people "
    "there are friendly and the fish market is the best she has ever seen",
    "when you open the door of the old house you can smell the wood and hear the "
    "clock in the hall ticking slowly while the cat sleeps by the window",
]

VOICES = ["espeak:en-us", "espeak:en-us+m3", "espeak:en-us+f2",
          "flite:kal", "flite:slt", "flite:rms", "flite:awb"]

CHUNK = 2048  # bytes: 512 samples, as the recorder delivers them
RATE = 16000


def synthesise(voice, text, tmp):
    wav = os.path.join(tmp, "clip.wav")
    if ":" not in voice:
        wav = voice  # a recording
    else:
        engine, name, *param = voice.split(":")
        if engine == "espeak":
            subprocess.run(["espeak-ng", "-v", name, "-w", wav]
                           + (["-s", param[0]] if param else []) + [text], check=True)
        else:
            subprocess.run(["flite", "-voice", name, "-t", text, "-o", wav]
                           + (["--setf", f"duration_stretch={param[0]}"] if param else []),
                           check=True)
    raw = subprocess.run(["sox", wav, "-r", str(RATE), "-c", "1", "-e", "floating-point",
                          "-b", "32", "-L", "-t", "raw", "-"], check=True,
                         stdout=subprocess.PIPE).stdout
    # A short pause after the speech, as before a key is released.
    return raw + b"\0" * (RATE * 4 * 3 // 10)


def stream(port, audio, speed, out, max_delay=0.7, delay_mode="flexible"):
    """Streams one clip; out gets a list of (word, arrival seconds)."""
    s, _ = upgrade(port, 120)
    start = {"message": "StartRecognition",
             "audio_format": {"type": "raw", "encoding": "pcm_f32le", "sample_rate": RATE},
             "transcription_config": {"language": "en", "max_delay": max_delay,
                                      "max_delay_mode": delay_mode}}
    s.sendall(frame(1, json.dumps(start).encode()))
    while True:
        op, data = next_frame(s)
        m = json.loads(data)
        if m["message"] == "RecognitionStarted":
            break
        if m["message"] == "Error":
            raise RuntimeError(m)
    t0 = time.monotonic()
    words = []

    def reader():
        acked = 0
        while True:
            op, data = next_frame(s)
            if op != 1:
                return
            now = time.monotonic()
            m = json.loads(data)
            if m["message"] == "AddTranscript":
                # Replies come in order: this one answers the message after
                # the last acknowledged (or EndOfStream).
                decoded = min(acked + 1, n_chunks) * CHUNK / 4 / RATE
                for r in m["results"]:
                    # When the audio up to the word's end had been sent.
                    sent = t0 + r["end_time"] / speed
                    words.append((r["alternatives"][0]["content"], now - sent, r["start_time"],
                                  decoded - r["end_time"]))
            elif m["message"] == "AudioAdded":
                acked = m["seq_no"]
            elif m["message"] == "EndOfTranscript":
                return

    n_chunks = (len(audio) + CHUNK - 1) // CHUNK
    rt = threading.Thread(target=reader)
    rt.start()
    n = 0
    for k in range(0, len(audio), CHUNK):
        n += 1
        due = t0 + (k + CHUNK) / 4 / RATE / speed
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        s.sendall(frame(2, audio[k:k + CHUNK]))
    s.sendall(frame(1, json.dumps({"message": "EndOfStream", "last_seq_no": n}).encode()))
    rt.join()
    s.sendall(frame(8, b"\x03\xe8"))
    s.close()
    out.extend(words)


def edits(ref, hyp):
    d = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(hyp) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (ref[i - 1] != hyp[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(hyp)]


def norm(text):
    return ["mister" if w == "mr" else w for w in re.sub(r"[^a-z' ]", " ", text.lower()).split()]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def quantile(xs, q):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    return xs[min(len(xs) - 1, int(q * (len(xs) - 1) + 0.5))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--speed", type=float, default=1.0)
    ap.add_argument("--passages", type=int, default=len(PASSAGES))
    ap.add_argument("--voices", default=",".join(VOICES))
    ap.add_argument("--partial-every-ms", default="160")
    ap.add_argument("--show", action="store_true", help="print each clip's words")
    ap.add_argument("--clips", help="a list of SOURCE<TAB>TEXT lines (as decode_bench.cpp) "
                    "instead of the passages and voices")
    ap.add_argument("--max-delay", type=float, default=0.7)
    ap.add_argument("--delay-mode", default="flexible", choices=["flexible", "fixed"])
    ap.add_argument("--modes", default="streaming,utterance",
                    help="the modes to run, of streaming and utterance")
    args = ap.parse_args()

    modes = args.modes.split(",")
    svcs, ports = {}, {}
    for mode in modes:
        svcs[mode] = subprocess.Popen(
            [args.binary, "--port", "0", "--finals", mode,
             "--partial-every-ms", args.partial_every_ms],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = svcs[mode].stdout.readline()
        ports[mode] = int(line.rsplit(":", 1)[1].split("/")[0])

    arrivals = {m: [] for m in modes}
    lags = {m: [] for m in modes}
    errs = {m: 0 for m in modes}
    ref_words = 0
    audio_seconds = 0.0
    cpu0 = None
    with tempfile.TemporaryDirectory() as tmp:
        clips = [(v, p) for v in args.voices.split(",") for p in PASSAGES[:args.passages]]
        if args.clips:
            with open(args.clips) as f:
                clips = [tuple(line.rstrip("\n").split("\t", 1)) for line in f
                         if line.strip() and not line.startswith("#")]
        for idx, (voice, text) in enumerate(clips):
            audio = synthesise(voice, text, tmp)
            got = {m: [] for m in modes}
            if cpu0 is None:
                # The first stream builds the decoders; CPU is counted after it.
                for m in modes:
                    stream(ports[m], b"\0" * CHUNK * 4, 100.0, [])
                cpu0 = {m: cpu_seconds(svcs[m].pid) for m in modes}
            threads = [threading.Thread(target=stream, args=(ports[m], audio, args.speed, got[m],
                                                             args.max_delay, args.delay_mode))
                       for m in modes]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            ref = norm(text)
            ref_words += len(ref)
            audio_seconds += len(audio) / 4 / RATE
            line = []
            for m in modes:
                hyp = norm(" ".join(w for w, _, _, _ in got[m]))
                e = edits(ref, hyp)
                errs[m] += e
                arrivals[m].extend(a for _, a, _, _ in got[m])
                lags[m].extend(g for _, _, _, g in got[m])
                starts = [st for _, _, st, _ in got[m]]
                order = "" if starts == sorted(starts) else " OUT OF ORDER"
                line.append(f"{m} {e} errors{order}")
                if args.show:
                    print(f"  {m}: " + " ".join(f"{w}@{st:.2f}+{a:.2f}" for w, a, st, _ in got[m]),
                          file=sys.stderr)
            print(f"[{idx + 1}/{len(clips)}] {voice:16} {len(audio) / 4 / RATE:5.1f} s: "
                  + ", ".join(line), file=sys.stderr)
    cpu = {m: cpu_seconds(svcs[m].pid) - cpu0[m] for m in modes}
    for svc in svcs.values():
        svc.terminate()
        svc.wait(timeout=10)

    print(f"{len(clips)} clips, {audio_seconds:.0f} s of speech, {ref_words} words, "
          f"speed x{args.speed:g}, partial every {args.partial_every_ms} ms, "
          f"max_delay {args.max_delay:g} {args.delay_mode}")
    # Arrival: wall time after the word's end was sent. Lag: audio decoded
    # past the word's end when it was sent, which a loaded machine does not
    # stretch (the service's own delay, were decoding instant).
    print(f"{'mode':10} {'words':>6} {'arrival median':>15} {'p95':>7} {'max':>7} "
          f"{'lag median':>11} {'p95':>7} {'WER':>7} {'CPU/audio':>10}")
    for m in modes:
        a, g = arrivals[m], lags[m]
        print(f"{m:10} {len(a):6d} {quantile(a, 0.5):14.2f}s {quantile(a, 0.95):6.2f}s "
              f"{max(a) if a else float('nan'):6.2f}s {quantile(g, 0.5):10.2f}s "
              f"{quantile(g, 0.95):6.2f}s {100 * errs[m] / ref_words:6.1f}% "
              f"{100 * cpu[m] / audio_seconds:9.1f}%")


if __name__ == "__main__":
    main()
