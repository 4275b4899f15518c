#!/usr/bin/env python3
"""The cloud branch of `analyze` through kb-call, against a loopback transcription service.

Run inside a session whose keyring is unlocked (scripts/test.d/40-keyring):

    cloud_analysis.py BUILD_DIR

The fake speaks the service's wire format: a multipart upload to /v1/audio/transcriptions with
a bearer key, answered with verbose_json carrying word timings.
"""
import email.parser
import email.policy
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

BUILD = os.path.abspath(sys.argv[1])
KB_CALL = os.path.join(BUILD, "kb-call")
KEY = "sk-cloud-test"
PROGRESS = "pipeline://progress"


def fail(why):
    print(f"cloud analysis: {why}", file=sys.stderr)
    sys.exit(1)


def ffmpeg(*args):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", *args], check=True
    )


def make_source(path, seconds):
    # A tiny picture once a second; the sound is what the analysis cares about.
    ffmpeg(
        "-f",
        "lavfi",
        "-i",
        f"color=c=gray:s=16x16:r=1:d={seconds}",
        "-f",
        "lavfi",
        "-i",
        f"sine=frequency=440:sample_rate=16000:duration={seconds}",
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-c:a",
        "aac",
        "-b:a",
        "32k",
        "-shortest",
        path,
    )


def probed_length(path):
    out = subprocess.run(
        [
            "ffprobe",
            "-v",
            "error",
            "-show_entries",
            "format=duration",
            "-of",
            "default=nw=1:nk=1",
            path,
        ],
        capture_output=True,
        text=True,
    ).stdout
    return float(out.strip())


# One answer per chunk: lower-case words without punctuation, the full text with both.
ANSWERS = [
    {
        "task": "transcribe",
        "language": "english",
        "duration": 1200.0,
        "text": "Hello, world. This is the first part!",
        "words": [
            {"word": "hello", "start": 0.5, "end": 0.9},
            {"word": "world", "start": 1.0, "end": 1.4},
            {"word": "this", "start": 2.0, "end": 2.2},
            {"word": "is", "start": 2.2, "end": 2.3},
            {"word": "the", "start": 2.3, "end": 2.4},
            {"word": "first", "start": 2.4, "end": 2.8},
            {"word": "part", "start": 2.8, "end": 3.25},
        ],
        "segments": [],
    },
    {
        "task": "transcribe",
        "language": "english",
        "duration": 60.0,
        "text": "And, finally, the End.",
        "words": [
            {"word": "and", "start": 1.5, "end": 1.75},
            {"word": "finally", "start": 2.0, "end": 2.5},
            {"word": "the", "start": 3.0, "end": 3.1},
            {"word": "end", "start": 3.1, "end": 3.6},
        ],
        "segments": [],
    },
]
SILENT = {
    "task": "transcribe",
    "language": "english",
    "duration": 61.0,
    "text": "",
    "words": [],
    "segments": [],
}


class Fake:
    """The transcription endpoint: keeps every upload and answers by the current mode."""

    def __init__(self, folder):
        self.folder = folder
        self.mode = "words"
        self.uploads = (
            []
        )  # (authorization, [(name, filename, content_type, saved path or text)])
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, value):
                body = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path != "/v1/audio/transcriptions":
                    return self.answer(404, {"error": {"message": "not found"}})
                head = f"Content-Type: {self.headers.get('Content-Type', '')}\r\n\r\n".encode()
                message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                    head + body
                )
                parts = []
                for part in message.iter_parts():
                    name = part.get_param("name", header="content-disposition")
                    filename = part.get_param("filename", header="content-disposition")
                    data = part.get_payload(decode=True)
                    if filename is not None:
                        saved = os.path.join(
                            fake.folder, f"upload{len(fake.uploads)}.ogg"
                        )
                        with open(saved, "wb") as f:
                            f.write(data)
                        data = saved
                    else:
                        data = data.decode()
                    parts.append(
                        (
                            name,
                            filename,
                            part.get_content_type() if filename else None,
                            data,
                        )
                    )
                authorization = self.headers.get("Authorization", "")
                index = len(fake.uploads)
                fake.uploads.append((authorization, parts))
                if authorization != f"Bearer {KEY}":
                    return self.answer(
                        401,
                        {
                            "error": {
                                "message": "Incorrect API key provided.",
                                "type": "invalid_request_error",
                                "param": None,
                                "code": "invalid_api_key",
                            }
                        },
                    )
                if fake.mode == "silent":
                    return self.answer(200, SILENT)
                return self.answer(200, ANSWERS[min(index, len(ANSWERS) - 1)])

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_port}/v1"

    def reset(self, mode):
        self.mode = mode
        self.uploads = []


def main():
    work = tempfile.mkdtemp(prefix="kb-cloud-")
    try:
        run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("cloud analysis: ok")


def run(work):
    long_source = os.path.join(work, "talk.mp4")
    short_source = os.path.join(work, "short.mp4")
    make_source(long_source, 21 * 60)
    make_source(short_source, 61)
    uploads = os.path.join(work, "uploads")
    os.makedirs(uploads)
    fake = Fake(uploads)

    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["KETTLEBRIM_OPENAI_BASE_URL"] = fake.base
    env["NO_COLOR"] = "1"
    counter = [0]

    def kb_call(command, args, fresh=True):
        if fresh:
            # Each case in an empty data folder: a stored transcript would skip the cloud.
            counter[0] += 1
            env["XDG_DATA_HOME"] = os.path.join(work, f"data{counter[0]}")
        done = subprocess.run(
            [KB_CALL, command, json.dumps(args)],
            env=env,
            capture_output=True,
            text=True,
        )
        lines = [
            json.loads(line)
            for line in done.stdout.splitlines()
            if line.startswith("{")
        ]
        if not lines:
            fail(f"{command} printed nothing: {done.stderr[-2000:]}")
        return lines[:-1], lines[-1]

    def project_dir():
        projects = os.path.join(
            env["XDG_DATA_HOME"], "com.quillfenworks.kettlebrim", "projects"
        )
        found = os.listdir(projects)
        if len(found) != 1:
            fail(f"projects: {found}")
        return os.path.join(projects, found[0])

    def analyze(source):
        return kb_call(
            "analyze", {"job": "c1", "input": source, "model": "base.en", "cloud": True}
        )

    # Without a key nothing is uploaded.
    kb_call("delete_api_key", {"provider": "openai"})
    events, last = analyze(short_source)
    expected = "Add your OpenAI API key in Settings to transcribe in the cloud."
    if last != {"error": expected}:
        fail(f"without a key: {last}")
    if fake.uploads:
        fail("uploaded without a key")

    _, last = kb_call("set_api_key", {"provider": "openai", "key": KEY})
    if last != {"ok": None}:
        fail(f"set_api_key: {last}")

    # The whole road: two chunks up, their words merged and stored.
    fake.reset("words")
    events, last = analyze(long_source)
    if "ok" not in last:
        fail(f"analyze: {last}")
    steps = [
        (e["payload"]["stage"], e["payload"]["progress"])
        for e in events
        if e.get("event") == PROGRESS
    ]
    want = [
        ("audio", 0.0),
        ("audio", 1.0),
        ("transcribe", 0.0),
        ("transcribe", 0.5),
        ("transcribe", 1.0),
        ("find_clips", 0.0),
        ("find_clips", 1.0),
    ]
    if steps != want:
        fail(f"progress {steps}")
    if any(
        e["payload"].get("job") != "c1" for e in events if e.get("event") == PROGRESS
    ):
        fail("progress of another job")
    if len(fake.uploads) != 2:
        fail(f"{len(fake.uploads)} uploads")
    for authorization, parts in fake.uploads:
        if authorization != f"Bearer {KEY}":
            fail(f"authorization {authorization!r}")
        shape = [(name, filename, kind) for name, filename, kind, _ in parts]
        if shape != [
            ("file", "audio.ogg", "audio/ogg"),
            ("model", None, None),
            ("response_format", None, None),
            ("timestamp_granularities[]", None, None),
        ]:
            fail(f"parts {shape}")
        if [p[3] for p in parts[1:]] != ["whisper-1", "verbose_json", "word"]:
            fail(f"fields {[p[3] for p in parts[1:]]}")
        with open(parts[0][3], "rb") as f:
            if f.read(4) != b"OggS":
                fail("the upload is not an Ogg file")
    first_length = probed_length(fake.uploads[0][1][0][3])
    if not 1199 < first_length < 1201:
        fail(f"the first chunk lasts {first_length} s")

    project = project_dir()
    if os.path.exists(os.path.join(project, "cloud-audio")):
        fail("cloud-audio is left behind")
    with open(os.path.join(project, "transcript.json")) as f:
        transcript = json.load(f)
    words = [(w["text"], w["start"], w["end"]) for w in transcript["words"]]
    want = [
        ("Hello,", 0.5, 0.9),
        ("world.", 1.0, 1.4),
        ("This", 2.0, 2.2),
        ("is", 2.2, 2.3),
        ("the", 2.3, 2.4),
        ("first", 2.4, 2.8),
        ("part!", 2.8, 3.25),
    ]
    want += [
        (text, start + first_length, end + first_length)
        for text, start, end in [
            ("And,", 1.5, 1.75),
            ("finally,", 2.0, 2.5),
            ("the", 3.0, 3.1),
            ("End.", 3.1, 3.6),
        ]
    ]
    # The same double sums as ours: the offset is the first file's measured length.
    if words != want:
        fail(f"words {words}, wanted {want}")
    if transcript.get("language") != "en":
        fail(f"language {transcript.get('language')!r}")
    if last["ok"].get("word_count") != len(want):
        fail(f"answer {last['ok']}")

    # A rejected key: the chunks stay for another try, nothing is stored.
    _, last = kb_call("set_api_key", {"provider": "openai", "key": "sk-revoked"})
    fake.reset("words")
    events, last = analyze(short_source)
    expected = (
        "OpenAI transcription failed: The API key was rejected. Check it in Settings. "
        "You can switch to on-device transcription in Settings."
    )
    if last != {"error": expected}:
        fail(f"401: {last}")
    if len(fake.uploads) != 1:
        fail(f"401: {len(fake.uploads)} uploads")
    project = project_dir()
    chunks = os.path.join(project, "cloud-audio")
    # The chunks lie in the run's own folder inside it.
    runs = os.listdir(chunks) if os.path.isdir(chunks) else []
    if not any(os.path.isfile(os.path.join(chunks, r, "chunk000.ogg")) for r in runs):
        fail("401: cloud-audio was not kept")
    if os.path.exists(os.path.join(project, "transcript.json")):
        fail("401: a transcript was stored")

    # An answer without words stores nothing.
    _, last = kb_call("set_api_key", {"provider": "openai", "key": KEY})
    fake.reset("silent")
    events, last = analyze(short_source)
    if last != {"error": "No speech was found in this video."}:
        fail(f"no words: {last}")
    if len(fake.uploads) != 1:
        fail(f"no words: {len(fake.uploads)} uploads")
    if os.path.exists(os.path.join(project_dir(), "transcript.json")):
        fail("no words: a transcript was stored")

    # The estimate: started minutes priced, the probed length in minutes.
    _, last = kb_call("cloud_transcription_estimate", {"input": short_source})
    want = {"minutes": probed_length(short_source) / 60, "usd": 0.012, "has_key": True}
    if last != {"ok": want}:
        fail(f"estimate {last}, wanted {want}")


if __name__ == "__main__":
    main()
