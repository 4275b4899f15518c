// Fixtures the interface flows share: a generated video, the transcript and clip lists seeded
// into its project folder (so an analysis needs no speech model), and a placeholder model.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, realpathSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

// A test pattern with a tone; 150 s at 320x240 unless told otherwise.
export function makeVideo(path, { seconds = 150, width = 320, height = 240, rate = 10, codec = [] } = {}) {
  mkdirSync(dirname(path), { recursive: true });
  execFileSync(
    "ffmpeg",
    [
      "-hide_banner",
      "-loglevel",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      `testsrc2=size=${width}x${height}:rate=${rate}:duration=${seconds}`,
      "-f",
      "lavfi",
      "-i",
      `sine=frequency=440:sample_rate=16000:duration=${seconds}`,
      ...(codec.length ? codec : ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]),
      "-c:a",
      "aac",
      "-shortest",
      path,
    ],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  return path;
}

function u64le(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return b;
}

// The project id the app derives from a source: the first 16 hex digits of SHA-256 over its
// canonical path, then its size and modification seconds as little-endian u64.
export function projectIdFor(video) {
  const canonical = realpathSync(video);
  const info = statSync(canonical, { bigint: true });
  const mtime = info.mtimeNs / 1_000_000_000n;
  return createHash("sha256")
    .update(canonical)
    .update(u64le(info.size))
    .update(u64le(mtime > 0n ? mtime : 0n))
    .digest("hex")
    .slice(0, 16);
}

export const projectDirFor = (dataDir, video) => join(dataDir, "projects", projectIdFor(video));

const SENTENCES = [
  "Here's the thing about 3 mistakes most people make with money.",
  "So we started the company in a garage and nobody believed in us.",
  "What if everything you know about productivity is wrong?",
  "I realized the biggest mistake was trying to do it all alone.",
  "And then the numbers started to move, slowly at first.",
  "You need to stop waiting for permission and start building.",
  "The truth is that success honestly comes from boring habits.",
  "Let me tell you what happened when we doubled the price.",
];

// Sentences of a talk at a speaking pace with pauses between them (the native tests' talk).
export function talk(seconds) {
  const words = [];
  let clock = 0.4;
  for (let s = 0; clock < seconds - 6; ++s) {
    for (const w of SENTENCES[s % SENTENCES.length].split(/\s+/)) {
      words.push({ start: clock, end: clock + 0.28, text: w });
      clock += 0.34;
    }
    clock += 0.9;
  }
  return { language: "en", words };
}

function writeJson(path, value) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, JSON.stringify(value, null, 2));
  return path;
}

// "transcript.json" for the video; returns the project folder.
export function seedTranscript(dataDir, video, transcript = talk(150)) {
  const dir = projectDirFor(dataDir, video);
  writeJson(join(dir, "transcript.json"), transcript);
  return dir;
}

// A clip record as the list files hold it.
export function clip(
  id,
  start,
  end,
  { title = `Clip ${id}`, hook = "Here's the thing", score = 80, reason = "" } = {},
) {
  return { id, start, end, title, hook, score, reason };
}

// "clips.json" (the first list, found once) for the video; returns the project folder.
export function seedClips(dataDir, video, clips, file = "clips.json") {
  const dir = projectDirFor(dataDir, video);
  writeJson(join(dir, file), clips);
  return dir;
}

// A speech model the app accepts as sound and runnable: the recogniser's layout with the smallest
// dimensions, file type 1 (matrices and convolutions as 16-bit floats, the rest 32-bit), every
// weight zero. A `size` pads it with vocabulary tokens to exactly that many bytes (at least
// 180,000).
export function speechModel(size = 0) {
  const i32 = (...values) => {
    const b = Buffer.alloc(4 * values.length);
    values.forEach((v, i) => b.writeInt32LE(v, 4 * i));
    return b;
  };
  const s = 1;
  const tensors = [
    ["encoder.positional_embedding", [s, 1500]],
    ["encoder.conv1.weight", [3, 80, s]],
    ["encoder.conv1.bias", [1, s]],
    ["encoder.conv2.weight", [3, s, s]],
    ["encoder.conv2.bias", [1, s]],
    ["encoder.ln_post.weight", [s]],
    ["encoder.ln_post.bias", [s]],
    ["decoder.positional_embedding", [s, 448]],
    ["decoder.token_embedding.weight", [s, 51864]],
    ["decoder.ln.weight", [s]],
    ["decoder.ln.bias", [s]],
  ];
  // The matrices and the convolutions are the 16-bit tensors of file type 1.
  const half = (name) => /(conv[12]|query|key|value|out|mlp\.[02]|token_embedding)\.weight$/.test(name);
  const block = (prefix, attentions) => {
    tensors.push(
      [`${prefix}.mlp_ln.weight`, [s]],
      [`${prefix}.mlp_ln.bias`, [s]],
      [`${prefix}.mlp.0.weight`, [s, 4 * s]],
      [`${prefix}.mlp.0.bias`, [4 * s]],
      [`${prefix}.mlp.2.weight`, [4 * s, s]],
      [`${prefix}.mlp.2.bias`, [s]],
    );
    for (const a of attentions) {
      tensors.push(
        [`${prefix}.${a}_ln.weight`, [s]],
        [`${prefix}.${a}_ln.bias`, [s]],
        [`${prefix}.${a}.query.weight`, [s, s]],
        [`${prefix}.${a}.query.bias`, [s]],
        [`${prefix}.${a}.key.weight`, [s, s]],
        [`${prefix}.${a}.value.weight`, [s, s]],
        [`${prefix}.${a}.value.bias`, [s]],
        [`${prefix}.${a}.out.weight`, [s, s]],
        [`${prefix}.${a}.out.bias`, [s]],
      );
    }
  };
  block("encoder.blocks.0", ["attn"]);
  block("decoder.blocks.0", ["attn", "cross_attn"]);
  const build = (tokens) =>
    Buffer.concat([
      Buffer.from("lmgg"),
      i32(51864, 1500, s, 1, 1, 448, s, 1, 1, 80, 1, 80, 201),
      Buffer.alloc(80 * 201 * 4),
      i32(tokens.length),
      ...tokens.flatMap((t) => [i32(t.length), Buffer.from(t)]),
      ...tensors.flatMap(([name, ne]) => [
        i32(ne.length, name.length, half(name) ? 1 : 0, ...ne),
        Buffer.from(name),
        Buffer.alloc((half(name) ? 2 : 4) * ne.reduce((a, b) => a * b, 1)),
      ]),
    ]);
  const tokens = [" ", ".", "'"];
  let left = size ? size - build(tokens).length : 0;
  if (left < 0 || (left > 0 && left < 4)) throw new Error(`no speech model of ${size} bytes`);
  while (left > 2 * 1028) {
    tokens.push("a".repeat(1024));
    left -= 1028;
  }
  if (left > 1028) {
    const first = Math.floor((left - 8) / 2);
    tokens.push("b".repeat(first));
    left -= 4 + first;
  }
  if (left > 0) tokens.push("c".repeat(left - 4));
  return build(tokens);
}

// A model file the app counts as installed.
export function placeholderModel(dataDir, name = "ggml-base.en.bin") {
  const path = join(dataDir, "models", name);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, speechModel());
  return path;
}
