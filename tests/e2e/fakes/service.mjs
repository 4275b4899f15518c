// A loopback stand-in for every remote host the app talks to: it records each request and
// answers the crash upload, and 404 for anything it does not know, so a test run never
// leaves 127.0.0.1.
import { createServer } from "node:http";

export async function startService() {
  const requests = [];
  const waiters = new Set();
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      const path = req.url.split("?")[0];
      requests.push({ method: req.method, path, url: req.url, headers: req.headers, body });
      for (const w of waiters) w();
      if (req.method === "POST" && path === "/v1/crash") {
        res.writeHead(200, { "content-type": "application/json" }).end("{}");
        return;
      }
      res.writeHead(404, { "content-type": "text/plain" }).end("not found");
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    // The crash reports received so far, parsed.
    crashes: () => requests.filter((r) => r.method === "POST" && r.path === "/v1/crash").map((r) => JSON.parse(r.body)),
    // Resolves once `predicate(requests)` holds; rejects after `ms`.
    waitFor(predicate, ms = 10_000) {
      return new Promise((ok, fail) => {
        const check = () => {
          if (!predicate(requests)) return false;
          waiters.delete(check);
          clearTimeout(timer);
          ok(requests);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          fail(
            new Error(
              `the service never saw what was awaited: ${JSON.stringify(requests.map((r) => `${r.method} ${r.url}`))}`,
            ),
          );
        }, ms);
        if (!check()) waiters.add(check);
      });
    },
    close() {
      server.closeAllConnections();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}
