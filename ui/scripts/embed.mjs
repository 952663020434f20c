// Writes the built page as a C++ source of gzip-compressed byte arrays, one per file.
// Usage: node embed.mjs <dist folder> <output .cpp>
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { extname, join, relative, sep } from "node:path";
import { gzipSync } from "node:zlib";

const [dist, out] = process.argv.slice(2);
const MIME = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
  ".json": "application/json",
  ".txt": "text/plain",
  ".wasm": "application/wasm",
};

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const files = walk(dist).sort();
let body = "";
const rows = [];
files.forEach((path, i) => {
  const rel = relative(dist, path).split(sep).join("/");
  const mime = MIME[extname(rel).toLowerCase()];
  if (!mime) throw new Error(`no MIME type known for ${rel}`);
  const raw = readFileSync(path);
  const gz = gzipSync(raw, { level: 9 });
  const bytes = [];
  for (let j = 0; j < gz.length; j += 1) bytes.push(gz[j]);
  const lines = [];
  for (let j = 0; j < bytes.length; j += 24) lines.push(bytes.slice(j, j + 24).join(","));
  body += `const unsigned char file${i}[] = {\n${lines.join(",\n")}\n};\n`;
  const charset = mime.startsWith("text/") || mime === "image/svg+xml" || mime === "application/json";
  rows.push(`    {"${rel}", "${mime}${charset ? "; charset=utf-8" : ""}", file${i}, sizeof(file${i}), ${raw.length}u},`);
});

writeFileSync(
  out,
  `// Generated from the page build; do not edit.
#include "ui/page_assets.h"

namespace velto::page {
namespace {
${body}
const PageAsset assets[] = {
${rows.join("\n")}
};
}  // namespace

std::span<const PageAsset> page_assets() { return assets; }

}  // namespace velto::page
`,
);
