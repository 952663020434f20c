// Keeps one agent message's Markdown on the page while its text grows. Finished blocks are
// rendered once (sanitised, highlighted, diagrams drawn) and appended; only the last, still-open
// block is rendered again as text arrives. The work runs in slices of a few milliseconds, one
// slice an animation frame, so the page stays responsive however long the message is, even when
// it arrives all at once, and each write to the page is one frame (a window that shows no frames
// still gets every slice, on a timer). Page thread only.
import { cutBlocks } from "./blocks";
import { drawDiagrams, markdownHtml, sanitizeHtml } from "./markdown";
import { inFrame } from "./pacing";

// Work per slice before the rest waits for the next frame.
const SLICE_MS = 10;
// Text read for blocks per step; a block longer than this is read whole.
const WINDOW = 16 * 1024;
// Finished blocks go into groups of this many nodes, each laid out and painted on its own and only
// where it shows, so a growing reply costs the page the same however long it already is.
const GROUP_NODES = 48;

export class MarkdownView {
  // The text after the last finished block: everything before it is in `queue` or on the page.
  private source = "";
  private final = false;
  // The text has been read for blocks up to its end.
  private cutDone = true;
  private window = WINDOW;
  private queue: string[] = [];
  private openNodes: ChildNode[] = [];
  private openShown: string | null = null;
  private group: HTMLElement | null = null;
  private groupNodes = 0;
  // The next slice, waiting for its frame.
  private next: (() => void) | null = null;
  private disposed = false;

  constructor(private readonly root: HTMLElement) {
    root.replaceChildren();
  }

  // The text that came after what the view has; `final` once no more will come. Only the new
  // text is looked at, never the whole message again. Called in an animation frame, the write
  // lands in that frame.
  append(more: string, final: boolean) {
    if (!more && final === this.final) return;
    this.source += more;
    this.final = final;
    this.cutDone = false;
    this.window = WINDOW;
    // A slice already waiting for its frame will get to the new text; the end of the message
    // does not wait for it.
    if (this.next && final) {
      this.next();
      this.next = null;
    }
    if (!this.next) this.pump();
  }

  // A text that does not continue the one shown: the view starts again.
  replace(text: string, final: boolean) {
    this.restart();
    this.append(text, final);
  }

  dispose() {
    this.disposed = true;
    this.next?.();
    this.next = null;
  }

  private restart() {
    this.root.replaceChildren();
    this.source = "";
    this.final = false;
    this.cutDone = true;
    this.queue = [];
    this.openNodes = [];
    this.openShown = null;
    this.group = null;
    this.groupNodes = 0;
  }

  // Reads the next stretch of text for finished blocks.
  private cut() {
    const whole = this.source.length <= this.window;
    const cut = cutBlocks(whole ? this.source : this.source.slice(0, this.window), 0, this.final && whole);
    this.queue.push(...cut.finished);
    if (whole) this.cutDone = true;
    else if (cut.next === 0) this.window *= 2;
    if (cut.next > 0) this.source = this.source.slice(cut.next);
  }

  private pump = () => {
    this.next = null;
    if (this.disposed) return;
    const start = performance.now();
    let html = "";
    let worked = false;
    while (!worked || performance.now() - start < SLICE_MS) {
      if (this.queue.length > 0) html += markdownHtml(this.queue.shift()!);
      else if (!this.cutDone) this.cut();
      else break;
      worked = true;
    }
    const behind = this.queue.length > 0 || !this.cutDone;
    // The open block's old rendering may now be part of a finished block: take it away first.
    if (html || behind) this.clearOpen();
    if (html) {
      const clean = sanitizeHtml(html);
      this.appendFinished(fragment(clean));
      if (clean.includes("velto-diagram")) void drawDiagrams(this.root);
    }
    if (behind) {
      this.next = inFrame(this.pump);
      return;
    }
    const open = this.source;
    if (open === this.openShown) return;
    this.clearOpen();
    this.openShown = open;
    const frag = fragment(open.trim() ? sanitizeHtml(markdownHtml(open, { open: true })) : "");
    this.openNodes = Array.from(frag.childNodes);
    this.root.append(frag);
  };

  private appendFinished(frag: DocumentFragment) {
    for (const node of Array.from(frag.childNodes)) {
      if (!this.group || this.groupNodes >= GROUP_NODES) {
        this.group = document.createElement("div");
        this.group.className = "velto-blocks";
        this.groupNodes = 0;
        this.root.append(this.group);
      }
      this.group.append(node);
      this.groupNodes += 1;
    }
  }

  private clearOpen() {
    for (const node of this.openNodes) node.remove();
    this.openNodes = [];
    this.openShown = null;
  }
}

// Parsed in an inert template: nothing in it runs or loads before it is on the page.
function fragment(html: string): DocumentFragment {
  const template = document.createElement("template");
  template.innerHTML = html;
  return template.content;
}
