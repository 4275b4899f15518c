import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";

// The program embeds exactly these eight files: the page, three script modules (the app, the
// command wrapper, the tiny re-export), one style sheet and three logos.
const EXPECTED_FILES = 8;

function countFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? countFiles(p).map((f) => join(name, f)) : [name];
  });
}

function exactFileCount(outDir: string): Plugin {
  return {
    name: "kettlebrim-exact-file-count",
    apply: "build",
    closeBundle() {
      const files = countFiles(outDir);
      if (files.length !== EXPECTED_FILES) {
        throw new Error(`the build wrote ${files.length} files, expected ${EXPECTED_FILES}: ${files.join(", ")}`);
      }
      // The policy admits no inline script and the page runs no text as code.
      for (const f of files) {
        const text = /\.(html|js)$/.test(f) ? readFileSync(join(outDir, f), "utf8") : "";
        const inline = [...text.matchAll(/<script\b[^>]*>/gi)].filter((tag) => !/\ssrc=/i.test(tag[0]));
        if (f.endsWith(".html") && inline.length > 0) throw new Error(`${f} has an inline script: ${inline[0][0]}`);
        if (/\beval\(/.test(text)) throw new Error(`${f} calls eval(`);
      }
    },
  };
}

const outDir = resolve(process.env.KB_WEB_OUT_DIR ?? "dist");

export default defineConfig({
  plugins: [react(), exactFileCount(outDir)],
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    // Module preloading is native in WebKit; the polyfill would be an inline script.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "assets/app-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks(id: string) {
          if (id.includes("/src/api.ts") || id.includes("/src/shell.ts")) return "api";
          if (id.includes("/src/report.ts")) return "report";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/testSetup.ts"],
    // The first test of a file also loads the page's modules: room for a busy machine.
    testTimeout: 30_000,
  },
} as never);
