import { useEffect, useMemo, useRef } from "preact/hooks";
import { drawDiagrams, renderMarkdown } from "../markdown";

// An agent message: sanitized Markdown, with diagrams drawn after it is on the page.
export function AgentMarkdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (ref.current) void drawDiagrams(ref.current);
  }, [html]);
  return <div ref={ref} class="velto-markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}
