// A loopback update service: the release manifest the updater asks for, answered with an offer
// of 0.1.2 (or 204 when there is none), and a count of every request, archive ones included.
import { createServer } from "node:http";

export const MANIFEST_PATH = "/updates/linux/x86_64/0.1.1";
export const ARCHIVE_PATH = "/kettlebrim-0.1.2-linux-x86_64.tar.gz";
export const NOTES = "Faster exports.\n<b>Kept as text</b>";

export async function startUpdateServer({ status = 200 } = {}) {
  const requests = [];
  let answer = status;
  const server = createServer((req, res) => {
    requests.push({ method: req.method, path: req.url.split("?")[0] });
    if (req.method === "GET" && req.url === MANIFEST_PATH) {
      if (answer === 204) return res.writeHead(204).end();
      return res.writeHead(200, { "content-type": "application/json" }).end(
        JSON.stringify({
          version: "0.1.2",
          notes: NOTES,
          url: `${url}${ARCHIVE_PATH}`,
          // Never checked: nothing is installed under the browser tests.
          signature: Buffer.from("untrusted comment: placeholder\nRWQplaceholder\n").toString("base64"),
        }),
      );
    }
    res.writeHead(404, { "content-type": "text/plain" }).end("not found");
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    manifestRequests: () => requests.filter((r) => r.path === MANIFEST_PATH).length,
    archiveRequests: () => requests.filter((r) => r.path === ARCHIVE_PATH).length,
    // 200 offers the update from now on; 204 says there is none.
    answerWith(code) {
      answer = code;
    },
    close() {
      server.closeAllConnections();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}
