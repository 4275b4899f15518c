// A local model server on 127.0.0.1 speaking the Ollama wire format: GET /api/tags lists the
// installed models, POST /api/chat answers the clip prompt with clips placed on the lines of
// the transcript it was sent. Every request is logged. Run it with `node ollama.mjs` and it
// prints its port; tests import `startOllama`. With `hold` the chats wait for `release()`.
import { createServer } from "node:http";
import { pathToFileURL } from "node:url";

export const INSTALLED = ["qwen3:8b"];

// The transcript lines of the prompt: "12.3 the words spoken".
function promptLines(text) {
  const lines = [];
  for (const row of text.split("\n")) {
    const m = /^(\d+(?:\.\d+)?) (.+)$/.exec(row);
    if (m && m[2] !== "[end of video]") lines.push({ start: Number(m[1]), text: m[2] });
  }
  return lines;
}

// Up to five clips of about half a minute, each from a line's start to the start of the line
// after it, as the answer schema asks.
export function clipsFor(lines) {
  const clips = [];
  let i = 0;
  while (i < lines.length - 1 && clips.length < 5) {
    let j = i + 1;
    while (j < lines.length - 1 && lines[j].start - lines[i].start < 30) j++;
    if (lines[j].start - lines[i].start < 15) break;
    const words = lines[i].text.split(/\s+/);
    clips.push({
      start: lines[i].start,
      end: lines[j].start,
      title: words.slice(0, 6).join(" "),
      hook: lines[i].text,
      score: 90 - clips.length * 5,
      reason: "A clear opening line and a complete thought.",
    });
    i = j + 1;
  }
  return clips;
}

function send(res, status, value) {
  res.writeHead(status, { "content-type": "application/json; charset=utf-8" }).end(JSON.stringify(value));
}

export async function startOllama({ port = 0, log = null, hold = false } = {}) {
  const requests = [];
  let holding = hold;
  const held = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      const path = req.url.split("?")[0];
      const entry = { method: req.method, path, body };
      requests.push(entry);
      log?.(entry);
      if (req.method === "GET" && path === "/api/tags") {
        send(res, 200, {
          models: INSTALLED.map((name) => ({
            name,
            model: name,
            modified_at: "2026-11-02T10:00:00.000000000Z",
            size: 5225388164,
            digest: "500a1f067a9f782620b40bee6f7b0c89e17ae61f686b92c24933e4ca4b2b8b41",
            details: {
              parent_model: "",
              format: "gguf",
              family: "qwen3",
              families: ["qwen3"],
              parameter_size: "8.2B",
              quantization_level: "Q4_K_M",
            },
          })),
        });
        return;
      }
      if (req.method === "POST" && path === "/api/chat") {
        let request;
        try {
          request = JSON.parse(body);
        } catch {
          send(res, 400, { error: "invalid character in request body" });
          return;
        }
        if (!INSTALLED.includes(request.model)) {
          send(res, 404, { error: `model "${request.model}" not found, try pulling it first` });
          return;
        }
        const user = (request.messages ?? []).find((m) => m.role === "user")?.content ?? "";
        const content = JSON.stringify({ clips: clipsFor(promptLines(user)) });
        const answer = () =>
          send(res, 200, {
            model: request.model,
            created_at: new Date().toISOString(),
            message: { role: "assistant", content },
            done_reason: "stop",
            done: true,
            total_duration: 4_812_000_000,
            load_duration: 21_000_000,
            prompt_eval_count: Math.ceil(user.length / 4),
            prompt_eval_duration: 1_200_000_000,
            eval_count: Math.ceil(content.length / 4),
            eval_duration: 3_500_000_000,
          });
        if (holding) held.push(answer);
        else answer();
        return;
      }
      res.writeHead(404, { "content-type": "text/plain; charset=utf-8" }).end("404 page not found");
    });
  });
  await new Promise((ok) => server.listen(port, "127.0.0.1", ok));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    port: server.address().port,
    requests,
    chats: () => requests.filter((r) => r.method === "POST" && r.path === "/api/chat"),
    // Answers the chats held so far and every one after.
    release() {
      holding = false;
      for (const answer of held.splice(0)) answer();
    },
    close() {
      server.closeAllConnections();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const fake = await startOllama({
    port: Number(process.env.PORT ?? 0),
    log: (r) => console.error(`${r.method} ${r.path} ${r.body.length} bytes`),
  });
  console.log(fake.port);
}
