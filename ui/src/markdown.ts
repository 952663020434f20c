// Agent messages are untrusted Markdown: raw HTML is shown as text, links keep only
// http, https and mailto, and the result is sanitized once more before it reaches the page.
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { Marked, type Tokens } from "marked";
import remend from "remend";

for (const [name, lang] of Object.entries({
  bash, cpp, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml,
})) {
  hljs.registerLanguage(name, lang);
}

export const SAFE_LINK = /^(?:https?:|mailto:)/i;

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// While a block is still streaming in: diagrams show as their source, and a long code block is
// coloured only once it is finished.
let renderingOpenBlock = false;
const OPEN_HIGHLIGHT_LIMIT = 8 * 1024;

function highlight(code: string, lang: string): string {
  const language = lang && hljs.getLanguage(lang) ? lang : "";
  if (renderingOpenBlock && code.length > OPEN_HIGHLIGHT_LIMIT) return escapeHtml(code);
  if (!language) return escapeHtml(code);
  return hljs.highlight(code, { language, ignoreIllegals: true }).value;
}

const marked = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    html({ text }: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(text);
    },
    code({ text, lang, raw }: Tokens.Code) {
      const language = (lang ?? "").trim().split(/\s+/)[0].toLowerCase();
      // A diagram is drawn once its fence is closed; while it streams it shows as code.
      if (language === "mermaid" && !renderingOpenBlock && /\n[ \t]*(`{3,}|~{3,})\s*$/.test(raw.trimEnd().slice(3))) {
        // URI-encoded: the sanitizer drops attribute values that look like markup, and
        // diagram arrows ("-->") do.
        return `<div class="velto-diagram" data-diagram="${encodeURIComponent(text)}"></div>`;
      }
      const cls = language ? ` class="hljs language-${escapeHtml(language)}"` : ` class="hljs"`;
      return `<pre><code${cls}>${highlight(text, language)}</code></pre>`;
    },
    link({ href, title, tokens }: Tokens.Link) {
      const inner = this.parser.parseInline(tokens);
      if (!SAFE_LINK.test(href.trim())) return inner;
      const t = title ? ` title="${escapeHtml(title)}"` : "";
      return `<a href="${escapeHtml(href.trim())}"${t} rel="noopener noreferrer">${inner}</a>`;
    },
    image({ text }: Tokens.Image) {
      // Pictures are never fetched from outside; their description stands in.
      return escapeHtml(text);
    },
  },
});

// Attribute values that name no scheme, or a safe one. (The sanitizer checks every attribute
// value against this, so it must let plain values such as sizes and paths through.)
const SAFE_VALUE = /^(?:(?:https?|mailto):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i;

const purifier = DOMPurify();
purifier.addHook("afterSanitizeAttributes", (node) => {
  // Links lead out of the app only with a safe scheme; inside a diagram only to its own parts.
  for (const name of ["href", "xlink:href"]) {
    const value = (node.getAttribute(name) ?? "").trim();
    if (!node.hasAttribute(name)) continue;
    const keep = node.tagName === "A" ? SAFE_LINK.test(value) : value.startsWith("#");
    if (!keep) node.removeAttribute(name);
  }
  if (node.tagName === "A") node.setAttribute("rel", "noopener noreferrer");
});

const PURIFY_CONFIG = {
  ALLOWED_URI_REGEXP: SAFE_VALUE,
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed", "svg", "math"],
  FORBID_ATTR: ["style", "target"],
};

// The renderer's HTML for Markdown text, not yet sanitised. `open`: the text is the last block of
// a reply that is still streaming, so unfinished marks (an unclosed `**`, a half-typed link) are
// completed first.
export function markdownHtml(text: string, { open = false }: { open?: boolean } = {}): string {
  renderingOpenBlock = open;
  try {
    return marked.parse(open ? remend(text, REMEND_OPTIONS) : text, { async: false }) as string;
  } finally {
    renderingOpenBlock = false;
  }
}

// The only door from rendered Markdown to the page.
export function sanitizeHtml(html: string): string {
  return purifier.sanitize(html, PURIFY_CONFIG) as string;
}

export function renderMarkdown(text: string, options: { open?: boolean } = {}): string {
  return sanitizeHtml(markdownHtml(text, options));
}

// A half-typed link shows as its text; no mathematics notation is invented.
const REMEND_OPTIONS = { linkMode: "text-only", images: false, katex: false, inlineKatex: false } as const;

// Drawn diagrams by source, so a message that re-renders while streaming does not redraw them.
const drawn = new Map<string, string>();
let diagramCount = 0;

type Mermaid = (typeof import("mermaid"))["default"];
let mermaidLoad: Promise<Mermaid> | null = null;

function loadMermaid(): Promise<Mermaid> {
  mermaidLoad ??= import("mermaid").then(({ default: mermaid }) => {
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: "strict",
      theme: "neutral",
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      fontFamily: "inherit",
    });
    return mermaid;
  });
  return mermaidLoad;
}

function showDiagram(el: HTMLElement, svg: string) {
  el.innerHTML = purifier.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true },
    ALLOWED_URI_REGEXP: SAFE_VALUE,
  }) as string;
  el.dataset.drawn = "true";
}

// Draws every diagram placeholder under `root`; the diagram library loads on first use only.
export async function drawDiagrams(root: HTMLElement): Promise<void> {
  const pending = Array.from(root.querySelectorAll<HTMLElement>(".velto-diagram:not([data-drawn])"));
  for (const el of pending) {
    let source = "";
    try {
      source = decodeURIComponent(el.dataset.diagram ?? "");
    } catch {
      continue;
    }
    const cached = drawn.get(source);
    if (cached !== undefined) {
      showDiagram(el, cached);
      continue;
    }
    try {
      const mermaid = await loadMermaid();
      diagramCount += 1;
      const { svg } = await mermaid.render(`velto-diagram-${diagramCount}`, source);
      drawn.set(source, svg);
      if (el.isConnected) showDiagram(el, svg);
    } catch {
      el.dataset.drawn = "failed";
      el.innerHTML = `<pre><code class="hljs">${escapeHtml(source)}</code></pre>`;
    }
  }
}
