import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

type View = typeof import("../markdown_view");

// The Markdown stack (parser, sanitizer, highlighter) loads with the first agent message, so the
// window starts without it.
let viewLoad: Promise<View> | null = null;
let viewModule: View | null = null;
function loadView(): Promise<View> {
  viewLoad ??= import("../markdown_view").then((m) => (viewModule = m));
  return viewLoad;
}

// The element the view fills; it never re-renders, so the page's renderer leaves its children alone.
const Host = memo(
  ({ hostRef }: { hostRef: { current: HTMLDivElement | null } }) => <div ref={hostRef} class="velto-markdown" />,
  () => true,
);

// An agent message: sanitised Markdown, its finished blocks rendered once and its last block
// following the text as it streams in. `streaming`: more text may still come.
export function AgentMarkdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const [ready, setReady] = useState(viewModule !== null);
  const host = useRef<HTMLDivElement | null>(null);
  const view = useRef<import("../markdown_view").MarkdownView | null>(null);
  // How much of the text the view has. A message's text only grows (the chat view appends what
  // streams in), so the view is handed what is new; a shorter text is a different one.
  const given = useRef(0);
  useEffect(() => {
    if (!ready) void loadView().then(() => setReady(true));
  }, [ready]);
  useLayoutEffect(() => {
    if (!ready || !viewModule || !host.current) return;
    view.current ??= new viewModule.MarkdownView(host.current);
    if (text.length >= given.current) view.current.append(text.slice(given.current), !streaming);
    else view.current.replace(text, !streaming);
    given.current = text.length;
  }, [ready, text, streaming]);
  useEffect(() => () => view.current?.dispose(), []);
  if (!ready) return <div class="velto-markdown whitespace-pre-wrap">{text}</div>;
  return <Host hostRef={host} />;
}
