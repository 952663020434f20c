import { useEffect, useMemo, useRef, useState } from "preact/hooks";

type Markdown = typeof import("../markdown");

// The Markdown stack (parser, sanitizer, highlighter) loads with the first agent message, so the
// window starts without it.
let markdownLoad: Promise<Markdown> | null = null;
let markdown: Markdown | null = null;
function loadMarkdown(): Promise<Markdown> {
  markdownLoad ??= import("../markdown").then((m) => (markdown = m));
  return markdownLoad;
}

// An agent message: sanitized Markdown, with diagrams drawn after it is on the page.
export function AgentMarkdown({ text }: { text: string }) {
  const [ready, setReady] = useState(markdown !== null);
  useEffect(() => {
    if (!ready) void loadMarkdown().then(() => setReady(true));
  }, [ready]);
  const html = useMemo(() => (ready && markdown ? markdown.renderMarkdown(text) : null), [ready, text]);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (html !== null && ref.current && markdown) void markdown.drawDiagrams(ref.current);
  }, [html]);
  if (html === null) return <div class="velto-markdown whitespace-pre-wrap">{text}</div>;
  return <div ref={ref} class="velto-markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}
